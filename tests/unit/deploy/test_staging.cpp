#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include <chrono>

#include "catalog/catalog_parse.h"
#include "deploy/staging.h"
#include "deploy/staging_helpers.h"
#include "digest/checksum.h"
#include "fixtures/catalog_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class StagingTest : public ::testing::Test {
 protected:
  StagedPackage item(const std::string& name, const std::string& bytes, fs::path folder = {}) {
    keep.push_back(std::make_unique<std::string>(bytes));
    return {folder.empty() ? mods : folder, name, *keep.back(), sha256_hex(bytes)};
  }
  std::vector<std::string> names(const fs::path& folder) { return test::entry_names(folder); }

  test::TempDir dir;
  fs::path mods = dir / "client" / "mods";
  std::vector<std::unique_ptr<std::string>> keep;
};

TEST_F(StagingTest, StagesBesideTheTargetsAndReadsBack) {
  // Leftovers of an earlier run under the staged names: a folder, and a link that must
  // not be written through.
  fs::create_directories(mods / "b.mtmod.part" / "inner");
  test::write_file(dir / "outside", "untouched");
  fs::create_symlink(dir / "outside", mods / "a.mtmod.part");

  auto staged = stage_packages({item("a.mtmod", "AAA"), item("b.mtmod", ""), item("c.mtmod", "C", dir / "parked")});
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), 3u);
  EXPECT_EQ((*staged)[0].target, mods / "a.mtmod");
  EXPECT_EQ((*staged)[0].staged, mods / "a.mtmod.part");
  EXPECT_EQ(test::read_file(mods / "a.mtmod.part"), "AAA");
  EXPECT_FALSE(fs::is_symlink(mods / "a.mtmod.part"));
  EXPECT_EQ(test::read_file(dir / "outside"), "untouched");
  EXPECT_EQ(test::read_file(mods / "b.mtmod.part"), "");
  EXPECT_EQ(test::read_file(dir / "parked" / "c.mtmod.part"), "C");

  discard_staged(*staged);
  EXPECT_TRUE(names(mods).empty());
  discard_staged(*staged);  // nothing left: still fine
}

TEST_F(StagingTest, FailureLeavesNothingStaged) {
  test::write_file(dir / "a-file", "x");
  auto bad_sum = item("b.mtmod", "B");
  bad_sum.sha256 = sha256_hex("other");
  const std::pair<StagedPackage, ErrorCode> cases[] = {
      {item("con.mtmod", "B"), ErrorCode::InvalidPath},
      {item("b|c.mtmod", "B"), ErrorCode::InvalidPath},
      {bad_sum, ErrorCode::ChecksumMismatch},
      {item("b.mtmod", "B", dir / "a-file" / "sub"), ErrorCode::Io},
  };
  for (const auto& [failing, code] : cases) {
    auto staged = stage_packages({item("a.mtmod", "A"), failing, item("c.mtmod", "C")});
    ASSERT_FALSE(staged) << failing.file_name;
    EXPECT_EQ(error_code(staged.error()), code) << staged.error().text();
    EXPECT_TRUE(names(mods).empty()) << failing.file_name;
  }
  auto staged = stage_packages({bad_sum});
  EXPECT_EQ(staged.error().text(), "expected " + sha256_hex("other") + ", got " + sha256_hex("B"));
}

// Enough bytes for the digests to be computed on helper threads: the checks must still
// come in item order, and nothing after the failing item is touched.
TEST_F(StagingTest, LargeStagingChecksInItemOrder) {
  std::vector<StagedPackage> items;
  for (char c = 'a'; c <= 'j'; ++c) items.push_back(item(std::string(1, c) + ".mtmod", std::string(700 * 1024, c)));
  items[1].sha256 = upper(items[1].sha256);  // any letter case is accepted
  auto staged = stage_packages(items);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), items.size());
  EXPECT_EQ(test::read_file(mods / "j.mtmod.part"), std::string(700 * 1024, 'j'));
  discard_staged(*staged);

  items[3].sha256 = sha256_hex("not d");
  items[6].file_name = "con.mtmod";
  fs::create_directories(mods / "i.mtmod.part" / "inner");  // a leftover of item 8
  staged = stage_packages(items);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "expected " + sha256_hex("not d") + ", got " + sha256_hex(std::string(700 * 1024, 'd')));
  EXPECT_EQ(names(mods), (std::vector<std::string>{"i.mtmod.part"}));
  EXPECT_TRUE(fs::is_directory(mods / "i.mtmod.part" / "inner"));
}

TEST_F(StagingTest, CommitReplacesAndCleansUp) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "old.mtmod", "retired");
  fs::create_directories(mods / "a.mtmod.vrk-old" / "junk");  // from a crash
  auto staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  // A path listed twice is retired once.
  auto placed = commit_staged(*staged, {mods / "old.mtmod", mods / "old.mtmod", mods / "absent.mtmod"});
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, (std::vector<fs::path>{mods / "a.mtmod", mods / "b.mtmod"}));
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "new a");
}

TEST_F(StagingTest, CommitRetiresEachFileOnceHoweverItIsSpelled) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "b.mtmod", "old b");
  fs::create_directory_symlink(mods, dir / "mods-link");
  auto staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b"), item("b.mtmod", "newer b")});
  ASSERT_TRUE(staged);
  // The same files under other spellings, one of them through a link to the folder.
  auto placed = commit_staged(*staged, {mods.native() + "//a.mtmod", dir / "mods-link" / "b.mtmod"});
  ASSERT_FALSE(placed);  // the third item's staging replaced the second's staged file
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "old a");
  EXPECT_EQ(test::read_file(mods / "b.mtmod"), "old b");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));

  staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  placed = commit_staged(*staged, {mods.native() + "//a.mtmod", dir / "mods-link" / "b.mtmod", mods / "a.mtmod"});
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "new a");
  EXPECT_EQ(test::read_file(mods / "b.mtmod"), "new b");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));
}

TEST_F(StagingTest, CommitRetiresALinkedTargetNotWhatItNames) {
  test::write_file(dir / "outside.mtmod", "outside");
  fs::create_directories(mods);
  fs::create_symlink(dir / "outside.mtmod", mods / "a.mtmod");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "folder", mods / "b.mtmod");  // a link to a folder is no file to retire
  auto staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  auto placed = commit_staged(*staged, {});
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::Io);
  EXPECT_TRUE(fs::is_symlink(mods / "a.mtmod"));
  EXPECT_TRUE(fs::is_symlink(mods / "b.mtmod"));

  fs::remove(mods / "b.mtmod");
  staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  placed = commit_staged(*staged, {});
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_FALSE(fs::is_symlink(mods / "a.mtmod"));
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "new a");
  EXPECT_EQ(test::read_file(dir / "outside.mtmod"), "outside");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));
}

TEST_F(StagingTest, FailedPlacementIsUndone) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "old.mtmod", "retired");
  auto staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  // The second target is a folder with content: it cannot be replaced by a file.
  test::write_file(mods / "b.mtmod" / "inside", "x");

  auto placed = commit_staged(*staged, {mods / "old.mtmod"});
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::Io);
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod", "old.mtmod"}));
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "old a");
  EXPECT_EQ(test::read_file(mods / "old.mtmod"), "retired");
}

TEST_F(StagingTest, FailedUndoIsRollbackFailedWithTheCause) {
  test::write_file(mods / "a.mtmod", "old a");
  auto staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  test::write_file(mods / "b.mtmod" / "inside", "x");
  auto placed_error = commit_staged(*staged, {}).error().text();  // the undo works here
  ASSERT_EQ(test::read_file(mods / "a.mtmod"), "old a");

  staged = stage_packages({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  // Moving a retired file back fails.
  auto move = [](const fs::path& from, const fs::path& to) -> Status {
    if (from.filename().string().ends_with(".vrk-old")) return std::unexpected(AppError::io_errno(EIO));
    return move_without_replacing(from, to);
  };
  auto placed = commit_staged(*staged, {}, move);
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::RollbackFailed);
  EXPECT_EQ(placed.error().text(), placed_error);
  // What the undo could do, it did: no staged file and no placed one remain.
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod.vrk-old", "b.mtmod"}));
}

TEST_F(StagingTest, FailedRetirementIsUndone) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "z.mtmod", "old z");
  auto staged = stage_packages({item("n.mtmod", "new")});
  ASSERT_TRUE(staged);
  // The second retirement cannot remove what lies under its ".vrk-old" name.
  auto placed = commit_staged(*staged, {mods / "a.mtmod", mods / "." / "z.mtmod"});
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::InvalidPath);
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "z.mtmod"}));
}

// What a racing process may put where the staged file was written: the read-back fails
// at once, never waits on a FIFO, reads no device and no 200 GiB of a sparse file.
TEST_F(StagingTest, ReadBackTakesOnlyTheRegularFileItWrote) {
  auto staged = stage_packages({item("a.mtmod", "AAA")});
  ASSERT_TRUE(staged);
  const StagedFile& file = (*staged)[0];
  for (test::HostileFile kind : test::kHostileFiles) {
    test::make_hostile_file(file.staged, kind);
    auto start = std::chrono::steady_clock::now();
    auto checked = read_back_staged(file, "AAA", sha256_hex("AAA"));
    ASSERT_FALSE(checked) << test::hostile_name(kind);
    EXPECT_EQ(error_code(checked.error()), ErrorCode::Io) << test::hostile_name(kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << test::hostile_name(kind);
  }
  fs::remove(file.staged);
  test::write_file(file.staged, "AAB");
  auto differs = read_back_staged(file, "AAA", sha256_hex("AAA"));
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), "expected " + sha256_hex("AAA") + ", got " + sha256_hex("AAB"));
  discard_staged(*staged);
  EXPECT_TRUE(names(mods).empty());
}

// A folder that turns out to lie elsewhere is neither written into nor retired from.
TEST_F(StagingTest, FoldersOutsideTheirBoundsAreLeftAlone) {
  const fs::path outside = dir / "outside";
  test::write_file(outside / "a.mtmod", "theirs");
  fs::create_directories(dir / "client");
  fs::create_directory_symlink(outside, mods);
  auto into = item("a.mtmod", "new a");
  into.within = dir / "client";
  auto refused = stage_packages({into});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidPath);
  EXPECT_EQ(names(outside), (std::vector<std::string>{"a.mtmod"}));

  fs::remove(mods);
  auto staged = stage_packages({item("n.mtmod", "new")});
  ASSERT_TRUE(staged);
  auto only_mods = [&](const fsx::FolderHandle& folder) { return folder.real_path() == fs::canonical(mods); };
  auto placed = commit_staged(*staged, {outside / "a.mtmod"}, {}, only_mods);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(test::read_file(outside / "a.mtmod"), "theirs");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"n.mtmod"}));
}

}  // namespace
}  // namespace velkaro

namespace velkaro {
namespace {

TEST(ClearInterruptedCommit, PutsBackRetiredPackagesAndDropsTheRest) {
  test::TempDir dir;
  const fs::path client = dir / "client";
  const fs::path mods = client / "mods";
  OrderedJson doc = test::catalog_document();
  doc["ownedPatterns"] = OrderedJson::array({"velkaro.*.mtmod"});
  auto catalog = parse_catalog(test::catalog_text(doc));
  ASSERT_TRUE(catalog) << catalog.error().text();
  const PackageMatcher matcher(*catalog);

  test::write_file(mods / "velkaro.a_1.0.mtmod.vrk-old", "old a");  // retired, nothing placed: back
  test::write_file(mods / "velkaro.b_1.1.mtmod", "new b");          // placed over a retired one
  test::write_file(mods / "velkaro.b_1.1.mtmod.vrk-old", "old b");
  test::write_file(mods / "velkaro.c_1.0.mtmod.part", "half");       // staged, never placed
  test::write_file(mods / "other.wotmod.part", "someone else's");    // not ours: stays
  test::write_file(mods / "other.wotmod.vrk-old", "someone else's");
  fs::create_directories(mods / "velkaro.d_1.0.mtmod.vrk-old");     // a folder is no package

  ASSERT_TRUE(clear_interrupted_commit(mods, client, matcher));
  EXPECT_EQ(test::entry_names(mods),
            (std::vector<std::string>{"other.wotmod.part", "other.wotmod.vrk-old", "velkaro.a_1.0.mtmod",
                                      "velkaro.b_1.1.mtmod", "velkaro.d_1.0.mtmod.vrk-old"}));
  EXPECT_EQ(test::read_file(mods / "velkaro.a_1.0.mtmod"), "old a");
  EXPECT_EQ(test::read_file(mods / "velkaro.b_1.1.mtmod"), "new b");

  // A missing folder has nothing to clear; one outside the given folder is left alone.
  EXPECT_TRUE(clear_interrupted_commit(dir / "missing", client, matcher));
  test::write_file(dir / "elsewhere" / "velkaro.e_1.0.mtmod.part", "x");
  ASSERT_TRUE(clear_interrupted_commit(dir / "elsewhere", client, matcher));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "velkaro.e_1.0.mtmod.part"));
}

// Over the folders of one client together: with no staged package left anywhere the
// commit had placed them all, so what it retired goes even where its name is free; with
// one left it had not, and every retired package goes back.
TEST(ClearInterruptedCommit, RetiredPackagesGoOnlyOnceEveryPackageWasPlaced) {
  OrderedJson doc = test::catalog_document();
  doc["ownedPatterns"] = OrderedJson::array({"velkaro.*.mtmod"});
  auto catalog = parse_catalog(test::catalog_text(doc));
  ASSERT_TRUE(catalog) << catalog.error().text();
  const PackageMatcher matcher(*catalog);
  for (bool placed_all : {true, false}) {
    SCOPED_TRACE(placed_all ? "every package placed" : "one package still staged");
    test::TempDir dir;
    const fs::path client = dir / "client";
    const fs::path mods = client / "mods";
    const fs::path state = dir / "state";
    const fs::path parked = state / "disabled";
    test::write_file(mods / "velkaro.a_1.1.mtmod", "new a");
    test::write_file(mods / "velkaro.a_1.0.mtmod.vrk-old", "old a");
    test::write_file(parked / "velkaro.b_1.0.mtmod.vrk-old", "old b");
    if (!placed_all) test::write_file(parked / "velkaro.c_1.1.mtmod.part", "new c");
    ASSERT_TRUE(clear_interrupted_commit({{mods, client}, {parked, state}, {mods, client}}, matcher));
    if (placed_all) {
      EXPECT_EQ(test::entry_names(mods), std::vector<std::string>{"velkaro.a_1.1.mtmod"});
      EXPECT_TRUE(test::entry_names(parked).empty());
    } else {
      EXPECT_EQ(test::entry_names(mods), (std::vector<std::string>{"velkaro.a_1.0.mtmod", "velkaro.a_1.1.mtmod"}));
      EXPECT_EQ(test::entry_names(parked), std::vector<std::string>{"velkaro.b_1.0.mtmod"});
      EXPECT_EQ(test::read_file(parked / "velkaro.b_1.0.mtmod"), "old b");
    }
  }
}

// A commit stopped part-way, and no file under a retired package's name but a link, a
// folder or a FIFO: the retired file is the only copy and stays.
TEST(ClearInterruptedCommit, KeepsARetiredPackageWhoseNameHoldsNoFile) {
  OrderedJson doc = test::catalog_document();
  doc["ownedPatterns"] = OrderedJson::array({"velkaro.*.mtmod"});
  auto catalog = parse_catalog(test::catalog_text(doc));
  ASSERT_TRUE(catalog) << catalog.error().text();
  const PackageMatcher matcher(*catalog);
  test::TempDir dir;
  const fs::path client = dir / "client";
  const fs::path mods = client / "mods";
  test::write_file(mods / "velkaro.c_1.1.mtmod.part", "staged");
  const std::vector<std::string> held = {"velkaro.a_1.0.mtmod", "velkaro.b_1.0.mtmod", "velkaro.f_1.0.mtmod"};
  for (const auto& name : held) test::write_file(mods / (name + ".vrk-old"), "only " + name);
  fs::create_symlink(dir / "nowhere", mods / held[0]);
  fs::create_directories(mods / held[1]);
  ASSERT_EQ(::mkfifo((mods / held[2]).c_str(), 0600), 0);
  ASSERT_TRUE(clear_interrupted_commit(mods, client, matcher));
  for (const auto& name : held) ASSERT_TRUE(fs::exists(mods / (name + ".vrk-old"))) << name;
  for (const auto& name : held) EXPECT_EQ(test::read_file(mods / (name + ".vrk-old")), "only " + name);
  EXPECT_FALSE(fs::exists(mods / "velkaro.c_1.1.mtmod.part"));
}

}  // namespace
}  // namespace velkaro

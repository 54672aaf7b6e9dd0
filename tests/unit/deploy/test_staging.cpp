#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>

#include <chrono>
#include <optional>

#include "catalog/catalog_parse.h"
#include "deploy/commit.h"
#include "deploy/staging.h"
#include "deploy/staging_helpers.h"
#include "digest/checksum.h"
#include "fixtures/catalog_fixture.h"
#include "recovery/work_record.h"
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
  // The record of one change of the client.
  recovery::WorkRecord& record() {
    work.emplace(dir / "state", dir / "client");
    return *work;
  }
  Result<std::vector<StagedFile>> stage(const std::vector<StagedPackage>& items) { return stage_packages(items, record()); }

  test::TempDir dir;
  std::optional<recovery::WorkRecord> work;
  fs::path mods = dir / "client" / "mods";
  std::vector<std::unique_ptr<std::string>> keep;
};

TEST_F(StagingTest, StagesBesideTheTargetsUnderNamesNothingHolds) {
  // Entries of someone's under the staged names: a folder, a file, and a link that must
  // not be written through. Each stays, and the staging takes the next free name.
  fs::create_directories(mods / "b.mtmod.part" / "inner");
  test::write_file(mods / "b.mtmod-1.part", "the user's");
  test::write_file(dir / "outside", "untouched");
  fs::create_symlink(dir / "outside", mods / "a.mtmod.part");

  auto staged = stage({item("a.mtmod", "AAA"), item("b.mtmod", ""), item("c.mtmod", "C", dir / "state" / "parked")});
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), 3u);
  EXPECT_EQ((*staged)[0].target, mods / "a.mtmod");
  EXPECT_EQ((*staged)[0].staged, mods / "a.mtmod-1.part");
  EXPECT_EQ(test::read_file(mods / "a.mtmod-1.part"), "AAA");
  EXPECT_TRUE(fs::is_symlink(mods / "a.mtmod.part"));
  EXPECT_EQ(test::read_file(dir / "outside"), "untouched");
  EXPECT_EQ((*staged)[1].staged, mods / "b.mtmod-2.part");
  EXPECT_EQ(test::read_file(mods / "b.mtmod-1.part"), "the user's");
  EXPECT_EQ(test::read_file(dir / "state" / "parked" / "c.mtmod.part"), "C");

  // The change's undo takes the staged files, and only those.
  (void)work->undo(AppError::io_errno(EIO));
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod.part", "b.mtmod-1.part", "b.mtmod.part"}));
  EXPECT_TRUE(names(dir / "state" / "parked").empty());
  EXPECT_FALSE(fs::exists(dir / "state" / "work.vrk-record"));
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
    auto staged = stage({item("a.mtmod", "A"), failing, item("c.mtmod", "C")});
    ASSERT_FALSE(staged) << failing.file_name;
    EXPECT_EQ(error_code(staged.error()), code) << staged.error().text();
    EXPECT_TRUE(names(mods).empty()) << failing.file_name;
    (void)work->undo(staged.error());
  }
  auto staged = stage({bad_sum});
  EXPECT_EQ(staged.error().text(), "expected " + sha256_hex("other") + ", got " + sha256_hex("B"));
}

// Enough bytes for the digests to be computed on helper threads: the checks must still
// come in item order, and nothing after the failing item is touched.
TEST_F(StagingTest, LargeStagingChecksInItemOrder) {
  std::vector<StagedPackage> items;
  for (char c = 'a'; c <= 'j'; ++c) items.push_back(item(std::string(1, c) + ".mtmod", std::string(700 * 1024, c)));
  items[1].sha256 = upper(items[1].sha256);  // any letter case is accepted
  auto staged = stage(items);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), items.size());
  EXPECT_EQ(test::read_file(mods / "j.mtmod.part"), std::string(700 * 1024, 'j'));
  (void)work->undo(AppError::io_errno(EIO));

  items[3].sha256 = sha256_hex("not d");
  fs::create_directories(mods / "i.mtmod.part" / "inner");  // someone's, under item 8's name
  staged = stage(items);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "expected " + sha256_hex("not d") + ", got " + sha256_hex(std::string(700 * 1024, 'd')));
  EXPECT_EQ(names(mods), (std::vector<std::string>{"i.mtmod.part"}));
  EXPECT_TRUE(fs::is_directory(mods / "i.mtmod.part" / "inner"));
}

TEST_F(StagingTest, CommitReplacesAndItsFinishCleansUp) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "old.mtmod", "retired");
  fs::create_directories(mods / "a.mtmod.vrk-old" / "junk");  // someone's: it stays
  auto staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  // A path listed twice is retired once.
  auto placed = commit_staged(*staged, {mods / "old.mtmod", mods / "old.mtmod", mods / "absent.mtmod"}, *work);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, (std::vector<fs::path>{mods / "a.mtmod", mods / "b.mtmod"}));
  // Until the change is through, what it replaced waits under free names.
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "a.mtmod-1.vrk-old", "a.mtmod.vrk-old", "b.mtmod",
                                                   "old.mtmod.vrk-old"}));
  ASSERT_TRUE(work->finish());
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "a.mtmod.vrk-old", "b.mtmod"}));
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "new a");
  EXPECT_TRUE(fs::exists(mods / "a.mtmod.vrk-old" / "junk"));
}

TEST_F(StagingTest, CommitRetiresEachFileOnceHoweverItIsSpelled) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "b.mtmod", "old b");
  fs::create_directory_symlink(mods, dir / "mods-link");
  auto staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b"), item("b.mtmod", "newer b")});
  ASSERT_TRUE(staged);
  // The same files under other spellings, one of them through a link to the folder.
  auto placed = commit_staged(*staged, {mods.native() + "//a.mtmod", dir / "mods-link" / "b.mtmod"}, *work);
  ASSERT_FALSE(placed);  // the third item finds the second's file under its name
  (void)work->undo(placed.error());
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "old a");
  EXPECT_EQ(test::read_file(mods / "b.mtmod"), "old b");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));

  staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  placed = commit_staged(*staged, {mods.native() + "//a.mtmod", dir / "mods-link" / "b.mtmod", mods / "a.mtmod"}, *work);
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_TRUE(work->finish());
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "new a");
  EXPECT_EQ(test::read_file(mods / "b.mtmod"), "new b");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));
}

// A staged name is free once its file is renamed into place: a user's file that takes it
// then stays whichever way the change ends, also where the staging spelled the one folder
// two ways.
TEST_F(StagingTest, AUserFileUnderAStagedNameAfterItsPlacementStays) {
  for (bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "undone");
    fs::remove_all(mods);
    auto staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b", mods.native() + "/")});
    ASSERT_TRUE(staged) << staged.error().text();
    auto placed = commit_staged(*staged, {}, *work);
    ASSERT_TRUE(placed) << placed.error().text();
    for (const auto& file : *staged) test::write_file(file.staged, "the user's");
    if (finished) {
      ASSERT_TRUE(work->finish());
    } else {
      (void)work->undo(AppError::io_errno(EIO));
    }
    std::vector<std::string> want = {"a.mtmod.part", "b.mtmod.part"};
    if (finished) want = {"a.mtmod", "a.mtmod.part", "b.mtmod", "b.mtmod.part"};
    EXPECT_EQ(names(mods), want);
    EXPECT_EQ(test::read_file(mods / "b.mtmod.part"), "the user's");
  }
}

TEST_F(StagingTest, CommitRetiresALinkedTargetNotWhatItNames) {
  test::write_file(dir / "outside.mtmod", "outside");
  fs::create_directories(mods);
  fs::create_symlink(dir / "outside.mtmod", mods / "a.mtmod");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "folder", mods / "b.mtmod");  // a link to a folder is no file to retire
  auto staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  auto placed = commit_staged(*staged, {}, *work);
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::Io);
  (void)work->undo(placed.error());
  EXPECT_TRUE(fs::is_symlink(mods / "a.mtmod"));
  EXPECT_TRUE(fs::is_symlink(mods / "b.mtmod"));

  fs::remove(mods / "b.mtmod");
  staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  placed = commit_staged(*staged, {}, *work);
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_TRUE(work->finish());
  EXPECT_FALSE(fs::is_symlink(mods / "a.mtmod"));
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "new a");
  EXPECT_EQ(test::read_file(dir / "outside.mtmod"), "outside");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod"}));
}

TEST_F(StagingTest, FailedPlacementIsUndone) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "old.mtmod", "retired");
  auto staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  // The second target is a folder with content: it cannot be replaced by a file.
  test::write_file(mods / "b.mtmod" / "inside", "x");

  auto placed = commit_staged(*staged, {mods / "old.mtmod"}, *work);
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::Io);
  AppError answered = work->undo(placed.error());
  EXPECT_EQ(error_code(answered), ErrorCode::Io);
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "b.mtmod", "old.mtmod"}));
  EXPECT_EQ(test::read_file(mods / "a.mtmod"), "old a");
  EXPECT_EQ(test::read_file(mods / "old.mtmod"), "retired");
}

// An undo whose folder now leads out of the client follows no link there: it passes
// over that folder, touches nothing outside, and the client is not blocked by a record.
TEST_F(StagingTest, AnUndoNeverFollowsAFolderSwappedForALink) {
  test::write_file(mods / "a.mtmod", "old a");
  auto staged = stage({item("a.mtmod", "new a"), item("b.mtmod", "new b")});
  ASSERT_TRUE(staged);
  test::write_file(mods / "b.mtmod" / "inside", "x");
  auto placed = commit_staged(*staged, {}, *work);
  ASSERT_FALSE(placed);
  const fs::path elsewhere = dir / "elsewhere";
  test::write_file(elsewhere / "a.mtmod", "someone's");
  test::write_file(elsewhere / "a.mtmod.vrk-old", "someone's too");
  fs::rename(mods, dir / "client" / "away");
  fs::create_directory_symlink(elsewhere, mods);
  AppError answered = work->undo(placed.error());
  EXPECT_EQ(error_code(answered), ErrorCode::Io);
  EXPECT_EQ(answered.text(), placed.error().text());
  EXPECT_EQ(names(elsewhere), (std::vector<std::string>{"a.mtmod", "a.mtmod.vrk-old"}));
  EXPECT_EQ(test::read_file(elsewhere / "a.mtmod"), "someone's");
  EXPECT_FALSE(fs::exists(dir / "state" / "work.vrk-record"));
}

TEST_F(StagingTest, FailedRetirementIsUndone) {
  test::write_file(mods / "a.mtmod", "old a");
  test::write_file(mods / "z.mtmod", "old z");
  auto staged = stage({item("n.mtmod", "new")});
  ASSERT_TRUE(staged);
  // The second retirement names its file through ".", which no removal takes.
  auto placed = commit_staged(*staged, {mods / "a.mtmod", mods / "." / "z.mtmod"}, *work);
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_code(placed.error()), ErrorCode::InvalidPath);
  (void)work->undo(placed.error());
  EXPECT_EQ(names(mods), (std::vector<std::string>{"a.mtmod", "z.mtmod"}));
}

// What a racing process may put where the staged file was written: the read-back fails
// at once, never waits on a FIFO, reads no device and no 200 GiB of a sparse file.
TEST_F(StagingTest, ReadBackTakesOnlyTheRegularFileItWrote) {
  auto staged = stage({item("a.mtmod", "AAA")});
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
  auto refused = stage({into});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidPath);
  EXPECT_EQ(names(outside), (std::vector<std::string>{"a.mtmod"}));
  (void)work->undo(refused.error());

  fs::remove(mods);
  auto staged = stage({item("n.mtmod", "new")});
  ASSERT_TRUE(staged);
  auto only_mods = [&](const fsx::FolderHandle& folder) { return folder.real_path() == fs::canonical(mods); };
  auto placed = commit_staged(*staged, {outside / "a.mtmod"}, *work, {}, only_mods);
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_TRUE(work->finish());
  EXPECT_EQ(test::read_file(outside / "a.mtmod"), "theirs");
  EXPECT_EQ(names(mods), (std::vector<std::string>{"n.mtmod"}));
}

}  // namespace
}  // namespace velkaro


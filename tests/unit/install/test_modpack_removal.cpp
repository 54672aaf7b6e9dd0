/*
 * Removes an installed mod pack from a client and checks which files go and which stay, then
 * checks how an uninstall request is read from JSON. The removal tests lay out a client, write a
 * manifest that claims certain packages and libraries, call remove_modpack() and compare the
 * folders with what is expected. What goes depends on the manifest, the catalog's patterns, the
 * library digests and whether a path really lies inside the client. Tests that edit the manifest
 * call install() first, because they start from the one it leaves.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fmt/format.h>

#include "fixtures/snapshot_world.h"
#include "fsx/fsx.h"
#include "install/modpack_removal.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::tree;
using test::write_file;

struct ModpackRemoval : test::SnapshotWorld {
  fs::path old_mods = client_folder / "mods" / "1.35.0.0";

  // Returns the digest of what it has just written, ready to be recorded in a manifest as the
  // library's expected content.
  std::string library(const fs::path& file, const std::string& bytes) const {
    write_file(file, bytes);
    return *fsx::sha256_file(file);
  }
  // The manifest of a client that moved from 1.35 to 1.36, with the manager's libraries.
  void manifest_with_libraries() {
    // Two dereferences: one for the result of reading, one for the manifest, which is optional
    // because the file may not exist.
    InstallManifest m = **read_manifest(state_dir);
    // The manifest names the old folder while the client uses the new one, so the removal has to
    // look in both.
    m.mods = old_mods;
    m.files.push_back(old_mods / "velkaro.crosshair_0.9.mtmod");
    m.files.push_back(old_mods / "velkaro.gone_1.0.mtmod");  // no longer there
    std::string lib = library(mods() / "lib.one_1.0.wotmod", "library one");
    // Same name and bytes as the copy in the current folder, so the one recorded digest fits both
    // and both go.
    library(old_mods / "lib.one_1.0.wotmod", "library one");
    // The digest is taken first and the file rewritten after it, so the two no longer agree and
    // the file counts as the user's.
    std::string changed = library(mods() / "lib.two_1.0.wotmod", "library two");
    write_file(mods() / "lib.two_1.0.wotmod", "changed by the user");
    // The last field marks a library that was the user's own: "three" has it set and carries no
    // digest, and both its file and its entry survive.
    m.dependencies = {{"one", "lib.one_1.0.wotmod", lib, false},
                      {"three", "lib.three.wotmod", "", true},
                      {"two", "lib.two_1.0.wotmod", changed, false}};
    write_file(mods() / "lib.three.wotmod", "the user's copy");
    write_file(old_mods / "velkaro.crosshair_0.9.mtmod", "crosshair 0.9");
    write_file(state_dir / "notices" / "lib.one_1.0.wotmod" / "LICENSE", "MIT");
    write_file(state_dir / "notices" / "lib.two_1.0.wotmod" / "LICENSE", "MIT");
    ASSERT_TRUE(velkaro::write_manifest(state_dir, m));
  }
  // The removal as a change by itself, on a record of its own.
  Result<std::vector<fs::path>> remove_modpack(const Catalog& matcher) {
    recovery::WorkRecord record(state_dir, client.path);
    return remove_modpack_files(state_dir, client, matcher, false, record);
  }
};

TEST_F(ModpackRemoval, TakesOutOnlyWhatIsTheModpacksOwn) {
  install();
  manifest_with_libraries();
  fs::create_directories(mods() / "velkaro.folder.mtmod");  // folders are never removed
  auto removed = remove_modpack(catalog);
  ASSERT_TRUE(removed) << removed.error().text();

  // Each survivor has its own reason: another author's package, a library changed since it was
  // installed, the user's own library, and a folder with a package's name.
  EXPECT_EQ(tree(mods()), (std::map<std::string, std::string>{{"someone.else_1.0.wotmod", "someone else"},
                                                              {"lib.two_1.0.wotmod", "changed by the user"},
                                                              {"lib.three.wotmod", "the user's copy"},
                                                              {"velkaro.folder.mtmod", "[dir]"}}));
  EXPECT_TRUE(tree(old_mods).empty());
  EXPECT_FALSE(fs::exists(parked()));
  EXPECT_FALSE(fs::exists(state_dir / "notices" / "lib.one_1.0.wotmod"));
  // The notice for lib.two goes although its changed file stays.
  EXPECT_FALSE(fs::exists(state_dir / "notices" / "lib.two_1.0.wotmod"));
  // The configuration stays; only the user's library entry stays in the manifest.
  EXPECT_TRUE(fs::exists(configs() / "config.json"));
  auto m = read_manifest(state_dir);
  ASSERT_EQ((*m)->dependencies.size(), 1u);
  EXPECT_EQ((*m)->dependencies[0].id, "three");

  // Lists only files that were really taken out: velkaro.gone is in the manifest but was not on
  // disk, so it is missing here.
  std::vector<fs::path> expected = {mods() / "lib.one_1.0.wotmod", old_mods / "lib.one_1.0.wotmod",
                                    mods() / "velkaro.crosshair_1.0.mtmod", mods() / "velkaro.minimap_2.0.mtmod",
                                    old_mods / "velkaro.crosshair_0.9.mtmod"};
  // Both sides are sorted, so the order of removal is not part of the check.
  std::sort(expected.begin(), expected.end());
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, expected);
}

TEST_F(ModpackRemoval, WithoutManifestOrCatalogTheDefaultPatternsDecide) {
  write_file(mods() / "velkaro.anything_1.0.mtmod", "a");
  write_file(mods() / "net.durnevaro.other.wotmod", "b");
  write_file(mods() / "someone.else.wotmod", "c");
  write_file(parked() / "velkaro.parked.mtmod", "d");
  // With no catalog the default patterns apply. They match the velkaro and net.durnevaro names,
  // parked packages included, and leave someone.else alone.
  auto removed = remove_modpack(catalog_or_default(std::nullopt));
  ASSERT_TRUE(removed);
  EXPECT_EQ(test::entry_names(mods()), std::vector<std::string>{"someone.else.wotmod"});
  EXPECT_FALSE(fs::exists(parked()));
  EXPECT_FALSE(fs::exists(state_dir / "manifest.ini"));
}

TEST_F(ModpackRemoval, NothingOutsideTheClientIsRemoved) {
  install();
  // Recorded paths and a recorded mods folder elsewhere, and one reached through a link.
  fs::path elsewhere = dir / "elsewhere";
  // The digest recorded below matches this file, so only its place outside the client keeps it
  // from being removed.
  std::string lib = library(elsewhere / "lib.one_1.0.wotmod", "library one");
  write_file(elsewhere / "velkaro.crosshair_1.0.mtmod", "not the client's");
  fs::create_directory_symlink(elsewhere, mods() / "linked");
  InstallManifest m = **read_manifest(state_dir);
  m.mods = elsewhere;
  // Three ways out of the client: a plain outside path, one through the link, and one that begins
  // with the client's folder but climbs out of it with "..".
  m.files = {elsewhere / "velkaro.crosshair_1.0.mtmod", mods() / "linked" / "velkaro.crosshair_1.0.mtmod",
             client_folder / "mods" / ".." / ".." / "elsewhere" / "velkaro.crosshair_1.0.mtmod"};
  m.dependencies = {{"one", "lib.one_1.0.wotmod", lib, false}};
  ASSERT_TRUE(velkaro::write_manifest(state_dir, m));
  ASSERT_TRUE(remove_modpack(catalog));
  EXPECT_EQ(test::entry_names(elsewhere), (std::vector<std::string>{"lib.one_1.0.wotmod", "velkaro.crosshair_1.0.mtmod"}));
  // The client's own package still goes: outside paths are passed over and don't stop the removal.
  EXPECT_FALSE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));
}

// Every package is held before the first goes: by one handle of its folder, so a mods
// folder of many packages stays within the process's handles; the record goes at the end.
TEST_F(ModpackRemoval, ManyPackagesInOneFolderShareItsHandle) {
  install();
  // 600 packages against a limit of 256 open files: one handle per package would run out before
  // the first removal.
  for (int i = 0; i < 600; ++i) write_file(mods() / fmt::format("velkaro.many{}_1.0.mtmod", i), "p");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The old limit is put back before the result is asserted, because a failed ASSERT returns at
  // once and would leave later tests with the low one.
  auto removed = remove_modpack(catalog);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(test::entry_names(mods()), std::vector<std::string>{"someone.else_1.0.wotmod"});
  EXPECT_FALSE(fs::exists(state_dir / fsx::kWorkRecordName));
  EXPECT_FALSE(fs::exists(state_dir / fsx::kWorkDoneName));
}

TEST_F(ModpackRemoval, Failures) {
  install();
  // A manifest that cannot be read: nothing removed.
  fs::path manifest = state_dir / "manifest.ini";
  std::string good = read_file(manifest);
  write_file(manifest, "not an ini line\n");
  auto unreadable = remove_modpack(catalog);
  ASSERT_FALSE(unreadable);
  // The prefix shows that the error comes from parsing the manifest and not from a later step.
  EXPECT_TRUE(unreadable.error().text().starts_with("ini: "));
  EXPECT_TRUE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));

  // A library id that is no file name ends it before anything goes: all is looked at
  // before the first removal.
  write_file(manifest, good);
  InstallManifest m = **read_manifest(state_dir);
  std::string digest = library(mods() / "lib.one_1.0.wotmod", "library one");
  // The valid library stands before the bad one, so a removal that checked entries as it went
  // would already have deleted lib.one.
  m.dependencies = {{"one", "lib.one_1.0.wotmod", digest, false}, {"bad", "a/b", "", false}};
  ASSERT_TRUE(velkaro::write_manifest(state_dir, m));
  auto bad = remove_modpack(catalog);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad package file name a/b");
  EXPECT_TRUE(fs::exists(mods() / "lib.one_1.0.wotmod"));
  EXPECT_TRUE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));
}

// A request is either an object or an array holding client path, restore flag and remove flag in
// that order. Missing keys give no path and false, and unknown keys are ignored. An array may be
// shorter, so [null] passes, but an empty one or one of four elements is refused.
TEST(UninstallRequestReading, BothFormsAndTheirRefusals) {
  struct Case {
    const char* json;
    std::optional<std::string> client;
    bool restore;
    bool remove;
    // Empty means that the reading must succeed; otherwise this is the exact error, and the three
    // fields above are not compared.
    std::string error;
  } cases[] = {
      {R"({})", std::nullopt, false, false, ""},
      {R"({"clientPath":"/g/T","restoreSnapshot":true,"extra":5})", "/g/T", true, false, ""},
      {R"({"clientPath":null,"removeConfig":true})", std::nullopt, false, true, ""},
      {R"([null])", std::nullopt, false, false, ""},
      {R"(["/g/T",false,true])", "/g/T", false, true, ""},
      {R"([])", std::nullopt, false, false, "invalid length 0, expected struct UninstallRequest with 3 elements"},
      {R"([null,true,true,true])", std::nullopt, false, false,
       "invalid length 4, expected struct UninstallRequest with 3 elements"},
      {R"({"restoreSnapshot":"yes"})", std::nullopt, false, false, "invalid type: string \"yes\", expected a boolean"},
      {R"({"clientPath":5})", std::nullopt, false, false, "invalid type: integer `5`, expected a string"},
      {R"(0)", std::nullopt, false, false, "invalid type: integer `0`, expected struct UninstallRequest"},
  };
  for (const auto& c : cases) {
    auto read = read_uninstall_request(Json::parse(c.json));
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(read->client_path, c.client ? std::optional<fs::path>(*c.client) : std::nullopt) << c.json;
    EXPECT_EQ(read->restore_snapshot, c.restore) << c.json;
    EXPECT_EQ(read->remove_config, c.remove) << c.json;
  }
}

}  // namespace
}  // namespace velkaro

/*
 * Checks how the libraries that components depend on are chosen, classified and accepted for
 * download. Selected and excluded ids are resolved into a set of needed libraries. A mods folder
 * and a manifest are then compared with a catalog entry to tell missing, ours, outdated and user
 * copies apart, and finally URLs are tested against the reviewed locations. The fixture's tests
 * work on real files in a temporary directory, and their steps build on what earlier steps left
 * there, so their order matters.
 */
#include <gtest/gtest.h>

#include "dependencies/dependency_state.h"
#include "digest/sha256.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The digest is that of the text "library " plus the id, so a test gets a matching file by writing
// exactly those bytes: "library lib" for the id lib.
DependencyComponent library(const std::string& id, const std::string& package_id, std::vector<std::string> required_by) {
  DependencyComponent d;
  d.id = id;
  d.package_id = package_id;
  d.file = package_id + "_2.0.wotmod";
  d.sha256 = sha256_hex("library " + id);
  d.required_by = std::move(required_by);
  return d;
}

TEST(NeededDependencies, TakesWhatSelectedComponentsRequire) {
  Catalog catalog;
  catalog.dependencies = {library("zlib", "zlib", {"alpha", "beta"}), library("alib", "alib", {"beta"}),
                          library("other", "other", {"gamma"})};
  struct Case {
    std::vector<std::string> selected, excluded;
    std::set<std::string> needed;
  };
  // In the third case beta needs both alib and zlib, and the exclusion leaves alib. In the last,
  // excluding a known library that nobody needs is no error.
  for (const auto& c : std::vector<Case>{{{"alpha", "beta"}, {}, {"alib", "zlib"}},  // once each, ascending
                                         {{"alpha"}, {}, {"zlib"}},
                                         {{"beta"}, {"zlib"}, {"alib"}},
                                         {{}, {"other"}, {}}}) {
    auto needed = needed_dependencies(catalog, c.selected, c.excluded);
    ASSERT_TRUE(needed) << needed.error().text();
    EXPECT_EQ(*needed, c.needed);
  }
  // An excluded id that is no library fails even when nothing else is wrong.
  auto unknown = needed_dependencies(catalog, {}, {"zlib", "nope"});
  // zlib is a known library, so the error has to name the second excluded id.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::UnknownComponent);
  EXPECT_EQ(unknown.error().text(), "unknown dependency nope");
}

// The mods path is built from dir, so dir must stay declared first. Nothing creates the folder
// until a test writes into it.
struct DependencyStateTest : ::testing::Test {
  test::TempDir dir;
  fs::path mods = dir / "mods";
  DependencyComponent lib = library("lib", "Some.Lib", {"alpha"});

  // The entry's id is fixed to that of lib, while file and digest can be made to disagree with the
  // disk or the catalog.
  InstallManifest manifest_with(const std::string& file, const std::string& sha256, bool user = false) const {
    InstallManifest m;
    m.dependencies.push_back({"lib", file, sha256, user});
    return m;
  }
};

TEST_F(DependencyStateTest, OursOutdatedUserAndMissing) {
  // Neither a manifest nor a mods folder exists here, and that is a state, not an error.
  EXPECT_EQ(dependency_state(mods, nullptr, lib)->state, DependencyState::Missing);
  EXPECT_EQ(dependency_state(mods, nullptr, lib)->file, std::nullopt);

  // The catalog's digest in upper case still gives ours for the unchanged file.
  write_file(mods / lib.file, "library lib");
  DependencyComponent upper = lib;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  InstallManifest m = manifest_with(lib.file, lib.sha256);
  auto ours = dependency_state(mods, &m, upper);
  EXPECT_EQ(ours->state, DependencyState::Ours);
  EXPECT_EQ(ours->file, lib.file);

  // The catalog moved on: another digest, or another file name.
  DependencyComponent newer = lib;
  newer.sha256 = sha256_hex("library 2");
  // The file still matches the digest in the manifest, which makes it an outdated copy of ours and
  // not the user's.
  EXPECT_EQ(dependency_state(mods, &m, newer)->state, DependencyState::Outdated);
  newer = lib;
  newer.file = "Some.Lib_3.0.wotmod";
  auto outdated = dependency_state(mods, &m, newer);
  EXPECT_EQ(outdated->state, DependencyState::Outdated);
  // The file reported is the 2.0 one on disk, not the 3.0 name from the catalog.
  EXPECT_EQ(outdated->file, lib.file);

  // A copy changed by hand is no longer ours; its name still makes it the user's.
  write_file(mods / lib.file, "edited");
  auto edited = dependency_state(mods, &m, lib);
  EXPECT_EQ(edited->state, DependencyState::User);
  EXPECT_EQ(edited->file, lib.file);
  fs::remove(mods / lib.file);
  // The manifest still lists the library, but an entry without its file does not count.
  EXPECT_EQ(dependency_state(mods, &m, lib)->state, DependencyState::Missing);

  // A user entry never counts as the manager's copy.
  write_file(mods / lib.file, "library lib");
  InstallManifest user = manifest_with(lib.file, lib.sha256, true);
  // Name, bytes and digest all match here, so the user flag alone decides.
  EXPECT_EQ(dependency_state(mods, &user, lib)->state, DependencyState::User);
}

TEST_F(DependencyStateTest, WhichFilesAreTheUsersCopies) {
  // Levels count the file itself: three folders plus the file make 4, which is still searched,
  // while four folders plus the file make 5, which is not.
  write_file(mods / "deep" / "er" / "still" / "some.lib_1.mtmod", "level 4");
  write_file(mods / "a" / "b" / "c" / "d" / "some.lib_1.mtmod", "level 5");
  write_file(mods / "old" / "SOME.LIB_0.9.WOTMOD", "in a subfolder, any case");
  write_file(mods / "some.lib.wotmod", "the bare id");
  write_file(mods / "some.library_1.wotmod", "only starts with the id");
  write_file(mods / "some.lib_1.zip", "another extension");
  // A folder and a symbolic link carry fitting names, yet neither counts as a copy.
  fs::create_directories(mods / "some.lib_dir.wotmod");
  fs::create_symlink(mods / "some.lib.wotmod", mods / "some.lib_link.wotmod");
  // The vectors are compared element by element, so the order of the result is checked too.
  std::vector<fs::path> expected = {mods / "deep" / "er" / "still" / "some.lib_1.mtmod",
                                    mods / "old" / "SOME.LIB_0.9.WOTMOD", mods / "some.lib.wotmod"};
  EXPECT_EQ(find_user_dependency_files(mods, lib).value(), expected);
  EXPECT_TRUE(find_user_dependency_files(dir / "none", lib).value().empty());
}

TEST(ReviewedDependencyUrl, OnlyTheReviewedLocations) {
  for (const char* url : {"https://github.com/durnevaro/mod-libraries/releases/download/v1/x.wotmod",
                          "https://raw.githubusercontent.com/durnevaro/mod-libraries/main/LICENSE"}) {
    EXPECT_TRUE(is_reviewed_dependency_url(url)) << url;
  }
  // The first four differ from an accepted address in scheme, owner or dot segments. With the
  // segments resolved, download/../../x ends up directly under mod-libraries, outside the release
  // downloads, and %2e%2e is the same step up in encoded form. The next one changes the port.
  for (const char* url : {"http://github.com/durnevaro/mod-libraries/releases/download/v1/x.wotmod",
                          "https://github.com/someone/mod-libraries/releases/download/v1/x.wotmod",
                          "https://github.com/durnevaro/mod-libraries/releases/download/../../x",
                          "https://github.com/durnevaro/mod-libraries/releases/download/%2e%2e/x",
                          "https://github.com:8443/durnevaro/mod-libraries/releases/download/v1/x",
                          "https://example.org/x.wotmod", "not a url", ""}) {
    EXPECT_FALSE(is_reviewed_dependency_url(url)) << url;
  }
}

}  // namespace
}  // namespace velkaro

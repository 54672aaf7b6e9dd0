#include <gtest/gtest.h>

#include "deploy/manifest.h"
#include "deploy/modpack_presence.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

Catalog test_catalog() {
  CatalogComponent c;
  c.id = "velkaro.sight";
  c.package_id = "velkaro.sight";
  c.version = "1.0";
  c.file = "velkaro.sight_1.0.mtmod";
  c.category = "visual";
  Catalog catalog;
  catalog.components = {c};
  return catalog_or_default(std::move(catalog));
}

// Where the mod pack counts as installed: a manifest that records a component or has a
// package of the mod pack in the mods folder or parked. A manifest alone (what a rollback
// to the state before the first installation leaves) or packages alone do not count.
TEST(ModpackPresence, AManifestCountsOnlyWithAPackageBehindIt) {
  struct Case {
    const char* name;
    bool manifest;
    const char* component;
    const char* mods_file;
    const char* parked_file;
    bool installed;
  };
  const Case cases[] = {
      {"nothing", false, nullptr, nullptr, nullptr, false},
      {"manifest alone", true, nullptr, nullptr, nullptr, false},
      {"manifest and another author's mod", true, nullptr, "other.wotmod", nullptr, false},
      {"manifest and a package", true, nullptr, "velkaro.sight_1.0.mtmod", nullptr, true},
      {"manifest and a parked package", true, nullptr, nullptr, "velkaro.sight_1.0.mtmod", true},
      {"a package without manifest", false, nullptr, "velkaro.sight_1.0.mtmod", nullptr, false},
      // No component of the catalog, but a name its owned patterns give to the mod pack.
      {"manifest and an owned file", true, nullptr, "net.durnevaro.old_1.0.wotmod", nullptr, true},
      // Every package gone: they are missing, and can be put back.
      {"manifest recording a component, nothing on disk", true, "visual\\velkaro.sight", nullptr, nullptr, true},
  };
  const Catalog catalog = test_catalog();
  const PackageMatcher matcher(catalog);
  for (const Case& c : cases) {
    test::TempDir dir;
    fs::path state = dir.path() / "state";
    fs::path mods = dir.path() / "client" / "mods" / "1.36.0.1";
    if (c.manifest) {
      InstallManifest m;
      m.modpack = "2.0.0";
      if (c.component) m.components = {c.component};
      ASSERT_TRUE(write_manifest(state, m));
    }
    if (c.mods_file) test::write_file(mods / c.mods_file, "package");
    if (c.parked_file) test::write_file(state / kParkedFolderName / c.parked_file, "package");
    auto read = read_installed_manifest(state, mods, matcher);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(read->has_value(), c.installed) << c.name;
    if (*read) {
      EXPECT_EQ((*read)->modpack, "2.0.0") << c.name;
    }
  }
}

// A client that moved to another game version keeps its packages in the mods folder the
// manifest records until it is migrated: it is still installed, and the view's caller, which
// holds only the indexes of the new folders, gets the same answer.
TEST(ModpackPresence, PackagesInTheRecordedModsFolderCount) {
  test::TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path old_mods = dir.path() / "client" / "mods" / "1.36.0.1";
  fs::path mods = dir.path() / "client" / "mods" / "1.37.0.0";
  InstallManifest m;
  m.mods = old_mods;
  ASSERT_TRUE(write_manifest(state, m));
  const Catalog catalog = test_catalog();
  const PackageMatcher matcher(catalog);
  const OwnerIndex none;
  for (bool held : {false, true}) {
    if (held) test::write_file(old_mods / "velkaro.sight_1.0.mtmod", "package");
    auto read = read_installed_manifest(state, mods, matcher);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), held);
    auto behind = manifest_counts(m, state, mods, none, none, catalog);
    ASSERT_TRUE(behind);
    EXPECT_EQ(*behind, held);
  }
}

}  // namespace
}  // namespace velkaro

/*
 * Tests of the view that reports what is installed for a client, built from the catalog, the mods
 * folder, the disabled folder and manifest.ini. Each test arranges files, then builds the view and
 * compares it as JSON. Files decide whether a component is enabled or disabled, while the manifest
 * adds recorded versions and the names of components that have no file. Failures can come from
 * either step: building stops on a broken manifest, serializing on a path that is not UTF-8.
 */
#include <gtest/gtest.h>

#include "components/installation_view.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

struct InstallationView : ::testing::Test {
  test::TempDir dir;
  fs::path client_folder = dir / "Tanki";
  ClientContext context;

  void SetUp() override {
    test::write_client_folder(client_folder, {.version = "v.1.36.0.5 #1"});
    context.client = *inspect_client(client_folder, ClientSource::Manual);
    context.state_dir = dir / "state" / "clients" / "key";
    Catalog catalog;
    // The order zeta, alpha, odd is deliberately not alphabetical, so a test can tell catalog
    // order from sorted order. The file of odd does not begin with its package id, so it can be
    // matched only by its exact catalog name.
    for (auto [id, package, file] : {std::tuple{"zeta", "velkaro.zeta", "velkaro.zeta_1.0.mtmod"},
                                      std::tuple{"alpha", "velkaro.alpha", "velkaro.alpha_1.0.mtmod"},
                                      std::tuple{"odd", "velkaro.odd", "odd-name.mtmod"}}) {
      CatalogComponent c;
      c.id = id;
      c.package_id = package;
      c.file = file;
      c.category = "widgets";
      catalog.components.push_back(c);
    }
    context.catalog = std::make_shared<const Catalog>(std::move(catalog));
  }
  // Replaces the whole manifest, so a test can call it repeatedly with a new set of fields.
  void manifest(const std::vector<test::IniSection>& sections) const {
    write_file(context.state_dir / "manifest.ini", test::utf16_ini_text(sections));
  }
  // Runs both steps and expects both to succeed. Tests of a failing step call
  // build_installation_view or serialize_installation themselves.
  OrderedJson view() const {
    auto built = build_installation_view(context);
    EXPECT_TRUE(built) << built.error().text();
    auto json = serialize_installation(*built);
    EXPECT_TRUE(json);
    return *json;
  }
};

TEST_F(InstallationView, NothingInstalled) {
  // Values that are not known appear as null, so the keys stay present. Catalog components without
  // a file or a manifest entry are not listed, which leaves the array empty. With no recorded
  // version there is nothing to migrate from.
  OrderedJson expected = {{"installed", false},
                          {"clientPath", client_folder.native()},
                          {"gameVersion", "1.36.0.5"},
                          {"manifestGameVersion", nullptr},
                          {"modsDir", context.client.mods_dir.native()},
                          {"modpackVersion", nullptr},
                          {"installedAt", nullptr},
                          {"needsMigration", false},
                          {"components", OrderedJson::array()}};
  EXPECT_EQ(view(), expected);
}

TEST_F(InstallationView, StatesFilesVersionsAndOrder) {
  const fs::path& mods = context.client.mods_dir;
  // The version shown comes from the file name, so 1.2 is reported although the catalog's file is
  // 1.0.
  write_file(mods / "velkaro.zeta_1.2.mtmod", "z");
  write_file(mods / "odd-name.mtmod", "o");                    // the catalog's file without the prefix
  write_file(context.state_dir / "disabled" / "velkaro.alpha_.mtmod", "a");  // an empty version
  write_file(context.state_dir / "disabled" / "velkaro.zeta_1.1.mtmod", "z");  // enabled wins
  // Only the top level of the mods folder counts: were this file seen, alpha would be enabled and
  // not disabled.
  write_file(mods / "sub" / "velkaro.alpha_1.0.mtmod", "not seen");
  // The last part of each item is the id, after either kind of slash and with spaces trimmed, and
  // empty items are dropped. This gives zeta, gamma and beta; zeta has a file, so only the other
  // two end up as missing. The empty modpack value is reported as null.
  manifest({{"install", {{"version", "1.35.0.0"}, {"modpack", ""}, {"date", "2025-01-15 12:00:00"},
                         {"components", "widgets\\zeta, x/gamma,,beta"}}}});
  OrderedJson v = view();
  EXPECT_EQ(v["installed"], true);
  EXPECT_EQ(v["manifestGameVersion"], "1.35.0.0");
  EXPECT_EQ(v["modpackVersion"], nullptr);
  EXPECT_EQ(v["installedAt"], "2025-01-15 12:00:00");
  EXPECT_EQ(v["needsMigration"], true);
  // Components with files come first in catalog order, then the missing ones sorted by id, though
  // the manifest names gamma before beta. An empty version and a null one differ: alpha's name has
  // nothing between the underscore and the extension, while odd's name has no package prefix to
  // read a version from.
  EXPECT_EQ(v["components"], OrderedJson::parse(R"([
    {"id":"zeta","state":"enabled","file":"velkaro.zeta_1.2.mtmod","version":"1.2"},
    {"id":"alpha","state":"disabled","file":"velkaro.alpha_.mtmod","version":""},
    {"id":"odd","state":"enabled","file":"odd-name.mtmod","version":null},
    {"id":"beta","state":"missing","file":null,"version":null},
    {"id":"gamma","state":"missing","file":null,"version":null}])"));
}

TEST_F(InstallationView, WhatMakesItInstalledAndWhatNeedsMigration) {
  // Parked packages alone do not make the mod pack installed.
  write_file(context.state_dir / "disabled" / "velkaro.alpha_1.0.mtmod", "a");
  EXPECT_EQ(view()["installed"], false);
  // Index 0 is alpha although zeta precedes it in the catalog, because zeta has no file yet and is
  // left out.
  EXPECT_EQ(view()["components"][0]["state"], "disabled");
  write_file(context.client.mods_dir / "velkaro.zeta_1.0.mtmod", "z");
  EXPECT_EQ(view()["installed"], true);
  for (auto [recorded, migrate] : {std::pair{"1.36.0.5", false}, std::pair{"1.36", true}, std::pair{"garbage", false},
                                   std::pair{"1.35.0.0", true}, std::pair{"", false}}) {
    manifest({{"install", {{"version", recorded}}}});
    EXPECT_EQ(view()["needsMigration"], migrate) << recorded;
  }
  context.client.version = {1, 36, 0, 0};
  manifest({{"install", {{"version", "1.36"}}}});
  EXPECT_EQ(view()["needsMigration"], false);
}

TEST_F(InstallationView, ABrokenManifestFailsTheView) {
  write_file(context.state_dir / "manifest.ini", "not an ini line\n");
  // A manifest that cannot be parsed is not treated like an absent one: the whole view fails, with
  // the parser's message behind an "ini: " prefix.
  auto built = build_installation_view(context);
  ASSERT_FALSE(built);
  EXPECT_EQ(error_code(built.error()), ErrorCode::Io);
  EXPECT_TRUE(built.error().text().starts_with("ini: "));
}

TEST_F(InstallationView, NamesThatAreNotText) {
  // A package whose name is not UTF-8 is left out; a client path that is not fails.
  write_file(context.client.mods_dir / "velkaro.zeta_1.\xff.mtmod", "z");
  write_file(context.client.mods_dir / "velkaro.alpha_1.0.mtmod", "a");
  // The one component left is alpha; zeta's only file has a name that cannot be put into JSON
  // text.
  EXPECT_EQ(view()["components"].size(), 1u);
  // A second file of a component, whose name is not UTF-8 and is last in byte order,
  // leaves only itself out: the component stays, from its valid file.
  write_file(context.client.mods_dir / "velkaro.alpha_1.1\xff.mtmod", "a");
  // The same rule is checked in the disabled folder: the byte 0xfe sorts after "1", so picking the
  // last name first and dropping it afterwards would lose odd altogether.
  write_file(context.state_dir / "disabled" / "velkaro.odd_\xfe.mtmod", "o");
  write_file(context.state_dir / "disabled" / "velkaro.odd_1.0.mtmod", "o");
  EXPECT_EQ(view()["components"], OrderedJson::parse(R"([
    {"id":"alpha","state":"enabled","file":"velkaro.alpha_1.0.mtmod","version":"1.0"},
    {"id":"odd","state":"disabled","file":"velkaro.odd_1.0.mtmod","version":"1.0"}])"));
  auto built = build_installation_view(context);
  // The path is spoiled after a successful build, so the error can only come from serializing. A
  // path cannot be left out as a package can, hence the failure.
  built->client_path = "/games/\xff";
  auto json = serialize_installation(*built);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace velkaro

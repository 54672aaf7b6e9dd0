/*
 * Checks the conflict report by laying out real files in a temporary client, scanning them and
 * comparing the resulting JSON with exact expectations. A test starts with the bare client and its
 * catalog, adds packages itself or through build(), and then calls scan(), which runs
 * scan_packages on the shared context and serializes the result. The catalog is held as const, so
 * a test that needs other rules copies it, changes the copy and swaps the pointer before scanning.
 * The backup index, the choice of a verified copy and the path helper are also tested directly.
 */
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/glob.h"
#include "text/unicode_case.h"

#include "conflict_world.h"
#include "conflicts/backup_index.h"
#include "conflicts/conflict_report.h"
#include "conflicts/package_id.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

struct ConflictReportTest : ::testing::Test, test::ConflictWorld {
  OrderedJson scan() const {
    auto report = scan_packages(context);
    EXPECT_TRUE(report) << report.error().text();
    return serialize_conflict_report(*report);
  }
};

// The comparison is exact, so what is absent counts too: alpha is not replaced although its digest
// is in upper case, and minimap_1.wotmod is not foreign because delta is parked. Files are in byte
// order, capitals first, and a file that breaks two rules has one entry for each.
TEST_F(ConflictReportTest, EverySectionOnOneClient) {
  build();
  EXPECT_EQ(scan(), OrderedJson::parse(R"({
    "missing": [{"id": "gamma", "snapshot": "20250102-120000"}, {"id": "epsilon", "snapshot": "20250101-120000"}],
    "replaced": [{"id": "beta", "file": "velkaro.beta_1.0.mtmod", "snapshot": "20250102-120000"}],
    "duplicates": [
      {"packageId": "deep", "files": ["a/b/c/deep_1.mtmod", "deep_2.wotmod"], "ours": false},
      {"packageId": "velkaro.alpha", "files": ["copy_of_alpha.wotmod", "velkaro.alpha_1.0.mtmod"], "ours": true},
      {"packageId": "velkaro.x", "files": ["old/velkaro.x_1.1.mtmod", "velkaro.x_1.0.mtmod"], "ours": true}],
    "foreign": [
      {"rule": "crosshairs", "file": "SuperCrosshair_2.0.wotmod", "packageId": "cross.hair", "components": ["alpha", "beta"]},
      {"rule": "ids", "file": "SuperCrosshair_2.0.wotmod", "packageId": "cross.hair", "components": ["alpha"]},
      {"rule": "crosshairs", "file": "hud_crosshair.wotmod", "packageId": "hud_crosshair", "components": ["alpha", "beta"]},
      {"rule": "hud", "file": "hud_crosshair.wotmod", "packageId": "hud_crosshair", "components": ["alpha"]}],
    "overrides": [
      {"file": "MyMod_2.0.wotmod", "location": "mods", "paths": ["Scripts/Client/Velkaro/m0.pyc",
        "Scripts/Client/Velkaro/m1.pyc", "Scripts/Client/Velkaro/m2.pyc", "Scripts/Client/Velkaro/m3.pyc",
        "Scripts/Client/Velkaro/m4.pyc"], "count": 7},
      {"file": "SuperCrosshair_2.0.wotmod", "location": "mods", "paths": ["gui/flash/crosshair.swf", "res/gui/flash/x.swf"],
       "count": 2},
      {"file": "other.lib_2.0.wotmod", "location": "mods", "paths": ["gui/flash/lib.swf", "gui/flashy.swf"], "count": 2},
      {"file": "res_mods/1.36.0.1", "location": "res_mods",
       "paths": ["GUI/Flash/hangar.swf", "GUI/flashy.swf", "scripts/client/velkaro/a.pyc"], "count": 3}],
    "leftovers": []
  })"));
}

TEST_F(ConflictReportTest, ACleanClientAndOneWithoutSnapshots) {
  EXPECT_EQ(scan(), OrderedJson::parse(R"({"missing":[],"replaced":[],"duplicates":[],"foreign":[],"overrides":[],"leftovers":[]})"));
  write_file(mods() / "velkaro.beta_1.0.mtmod", "changed by hand");
  // beta is left out of the manifest on purpose: a file under the catalog's name with another
  // digest is enough to report it as replaced, while gamma is missing because it is listed here.
  InstallManifest manifest;
  manifest.components = {"main\\gamma"};
  ASSERT_TRUE(write_manifest(context.state_dir, manifest));
  OrderedJson report = scan();
  EXPECT_EQ(report["missing"], OrderedJson::parse(R"([{"id":"gamma","snapshot":null}])"));
  EXPECT_EQ(report["replaced"], OrderedJson::parse(R"([{"id":"beta","file":"velkaro.beta_1.0.mtmod","snapshot":null}])"));

  // Only the view can fail the scan.
  write_file(context.state_dir / "manifest.ini", "broken\n");
  // Calls scan_packages directly, since scan() expects success. An unreadable manifest has to give
  // an error, not a report with nothing missing.
  EXPECT_FALSE(scan_packages(context));
}

TEST_F(ConflictReportTest, AFileNotNamedInUtf8KeepsItsComponentsRules) {
  // alpha's second file sorts last and cannot be shown; alpha stays enabled by its first.
  write_file(mods() / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  write_file(mods() / "velkaro.alpha_1.1\xff.mtmod", "alpha 1.1");
  // Has no meta.xml, so its id "hud" comes from the file name. The hud rule protects alpha alone,
  // so an entry here proves that alpha still counts as enabled.
  test::write_zip_package(mods() / "hud_1.wotmod", {{"readme.txt", "r"}});
  OrderedJson report = scan();
  EXPECT_EQ(report["missing"], OrderedJson::array());
  EXPECT_EQ(report["foreign"], OrderedJson::parse(R"([
      {"rule":"hud","file":"hud_1.wotmod","packageId":"hud","components":["alpha"]}])"));
}

TEST_F(ConflictReportTest, ARuleNamesWhatItsPatternsMatch) {
  // The report looks for a pattern's plain characters before matching it: every kind of
  // pattern still names exactly the packages that its glob matches, by file name or id.
  const std::vector<std::string> patterns{
      "*crosshair*", "*CROSSHAIR*", "super*", "SUPER*", "uper*", "*uper*", "?uper*", "[s]uper*", "[!x]uper*",
      "*_2.0.wotmod", "*.WOTMOD", "cross.*", "*.hair", "*прицел*", "прицел*", "*back/slash*", "*back\\slash*",
      "hud_?.wotmod", "**/hud*", "hud*", "*x[1]*", "*a?b*", "*", "**", "*crosshair_2.0.wotmodx"};
  // Brackets, the question mark and the backslash are ordinary characters in these file names, but
  // special in a pattern or a path.
  const std::vector<std::string> names{"SuperCrosshair_2.0.wotmod", "hud_1.wotmod", "Прицел_1.0.wotmod",
                                       "back\\slash_1.wotmod", "x[1]_1.wotmod", "a?b_1.wotmod", "zz_1.wotmod"};
  Catalog catalog = *context.catalog;
  catalog.conflicts.clear();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // One rule for each pattern, numbered by its index, so a wrong pair in the failure output
    // leads back to its pattern. All of them protect alpha, which must be present for a rule to be
    // reported.
    catalog.conflicts.push_back(test::rule(fmt::format("r{}", i), {patterns[i]}, {"alpha"}));
  }
  context.catalog = std::make_shared<const Catalog>(std::move(catalog));
  write_file(mods() / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  std::map<std::string, std::string> ids;
  for (const auto& name : names) {
    if (name == "zz_1.wotmod") {
      // The one package whose id differs from its file name: "cross.*" (r11) and "*.hair" (r12)
      // can match it by id alone.
      test::write_zip_package(mods() / name, {{"meta.xml", test::meta_xml("Cross.Hair")}});
      ids[name] = "cross.hair";
    } else {
      write_file(mods() / name, "not a zip");
      ids[name] = package_id_from_file_name(name);
    }
  }
  std::set<std::pair<std::string, std::string>> expected, named;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    for (const auto& name : names) {
      // The expectation comes from the plain glob on every pair of pattern and name, without any
      // search for plain characters first, so a shortcut that drops a match shows as a difference.
      if (glob_match(patterns[i], unicode_lower(name)) || glob_match(patterns[i], ids[name])) {
        // The report shows paths with slashes, so back\slash_1.wotmod is expected as
        // back/slash_1.wotmod.
        expected.emplace(fmt::format("r{}", i), relative_slash_path(mods(), mods() / name));
      }
    }
  }
  OrderedJson report = scan();
  for (const auto& f : report["foreign"]) named.emplace(f["rule"], f["file"]);
  EXPECT_EQ(named, expected) << report;
  // A single pattern names at most 7 packages, so "*" and "**" together give no more than 14; a
  // larger set proves that narrower patterns matched too.
  EXPECT_GT(expected.size(), names.size() * 2);  // the table has matches of many kinds
}

TEST_F(ConflictReportTest, AFolderOfManyPackagesIsReportedInWalkOrder) {
  // Enough packages for the scan to read them on helper threads: every section still
  // lists them in the walk's order, each exactly once.
  write_file(mods() / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  OrderedJson shared = OrderedJson::array(), foreign = OrderedJson::array(), overrides = OrderedJson::array();
  for (int i = 0; i < 300; ++i) {
    // Padding to three digits makes the order by name equal to the order of i, so the arrays
    // filled in this loop are already in walk order. Packages 0, 105 and 210 are divisible by 3, 5
    // and 7 and belong in all three sections.
    std::string name = i % 3 == 0 ? fmt::format("pkg{:03}crosshair_1.0.wotmod", i) : fmt::format("pkg{:03}_1.0.wotmod", i);
    std::string id = i % 7 == 0 ? "shared.id" : fmt::format("pkg.{}", i);
    std::vector<test::ZipEntry> entries{{"meta.xml", test::meta_xml(i % 7 == 0 ? "Shared.Id" : id)},
                                        {fmt::format("res/scripts/x{}.pyc", i), "x"}};
    if (i % 5 == 0) {
      // Added in the reverse of the expected order, since the report sorts the paths: "gui/" comes
      // before "res/".
      entries.push_back({fmt::format("res/GUI/Flash/q{}.swf", i), "q"});
      entries.push_back({fmt::format("gui/flash/p{}.swf", i), "p"});
      overrides.push_back({{"file", name}, {"location", "mods"},
                           {"paths", OrderedJson::array({fmt::format("gui/flash/p{}.swf", i), fmt::format("res/GUI/Flash/q{}.swf", i)})},
                           {"count", 2}});
    }
    test::write_zip_package(mods() / name, entries);
    if (i % 7 == 0) shared.push_back(name);
    if (i % 3 == 0) foreign.push_back({{"rule", "crosshairs"}, {"file", name}, {"packageId", id}, {"components", OrderedJson::array({"alpha"})}});
  }
  OrderedJson report = scan();
  EXPECT_EQ(report["duplicates"], OrderedJson::array({{{"packageId", "shared.id"}, {"files", shared}, {"ours", false}}}));
  EXPECT_EQ(report["foreign"], foreign);
  EXPECT_EQ(report["overrides"], overrides);
}

TEST_F(ConflictReportTest, TheResModsSearchStaysInsideTheClient) {
  Catalog catalog = *context.catalog;
  catalog.owned_paths = {"scripts/client/velkaro/", "gui/", "gui.swf"};
  context.catalog = std::make_shared<const Catalog>(std::move(catalog));
  fs::path outside = dir / "outside" / "velkaro";
  write_file(outside / "evil.pyc", "outside");
  fs::create_directories(res_mods() / "Scripts" / "Client");
  // The owned folder exists in name but leads out of the client, so evil.pyc must not be listed
  // under it.
  fs::create_directory_symlink(outside, res_mods() / "Scripts" / "Client" / "Velkaro");
  write_file(res_mods() / "gui.swf", "an owned path without a folder: res_mods itself is searched");
  // A link inside the client is followed as the search folder, never below it.
  write_file(res_mods() / "real" / "GUI" / "x.swf", "behind a link");
  // x.swf is expected once, as GUI/x.swf, by the name of the link; its real place, real/GUI/x.swf,
  // lies under no owned path.
  fs::create_directory_symlink(res_mods() / "real" / "GUI", res_mods() / "GUI");
  EXPECT_EQ(scan()["overrides"], OrderedJson::parse(R"([{"file":"res_mods/1.36.0.1","location":"res_mods",
      "paths":["GUI/x.swf","gui.swf"],"count":2}])"));
}

TEST_F(ConflictReportTest, PackagesThatAreNoArchiveCountByTheirNames) {
  // A FIFO is never opened, a sparse giant is not read through, a link is not followed.
  test::make_hostile_file(mods() / "other_1.0.wotmod", test::HostileFile::Fifo);
  test::make_hostile_file(mods() / "other_2.0.wotmod", test::HostileFile::Sparse);
  test::make_hostile_file(mods() / "other_3.0.wotmod", test::HostileFile::EndlessDevice);
  write_file(mods() / "other_4.0.wotmod", "not a zip");
  EXPECT_EQ(scan()["duplicates"], OrderedJson::parse(R"([{"packageId":"other",
      "files":["other_1.0.wotmod","other_2.0.wotmod","other_4.0.wotmod"],"ours":false}])"));
}

TEST_F(ConflictReportTest, TheBackupIndexAndTheVerifiedCopy) {
  build();
  BackupIndex index = build_backup_index(context.state_dir, *context.catalog).value();
  std::vector<std::string> ids;
  for (const auto& [id, copies] : index) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"beta", "epsilon", "gamma"}));
  const auto& gamma = index["gamma"];
  // Newest snapshot first, and modpack before mods within it; the copy in not-a-snapshot would
  // have made four.
  ASSERT_EQ(gamma.size(), 3u);
  EXPECT_EQ(gamma[0].path, snapshot("20250102-120000") / "modpack" / "velkaro.gamma_1.0.mtmod");
  EXPECT_EQ(gamma[1].path, snapshot("20250102-120000") / "mods" / "velkaro.gamma_1.0.mtmod");
  EXPECT_EQ(gamma[2].snapshot, "20250101-120000");
  // The newer copy fails its digest, so the search goes on to the older one instead of giving up.
  auto epsilon = find_verified_copy(context.catalog->components, "epsilon", index["epsilon"]);
  ASSERT_TRUE(epsilon);
  EXPECT_EQ(epsilon->snapshot, "20250101-120000");
  // Every copy damaged, or none at all.
  fs::remove(snapshot("20250101-120000") / "modpack" / "velkaro.epsilon_1.0.mtmod");
  // The index was built before the removal and still lists the deleted file, so a copy that cannot
  // be read has to be passed over like a damaged one.
  EXPECT_FALSE(find_verified_copy(context.catalog->components, "epsilon", index["epsilon"]));
  EXPECT_FALSE(find_verified_copy(context.catalog->components, "gamma", {}));
}

TEST(RelativeSlashPath, StripsTheBaseByComponents) {
  EXPECT_EQ(relative_slash_path("/a/b", "/a/b/c/d.txt"), "c/d.txt");
  EXPECT_EQ(relative_slash_path("/a/b/", "/a/b/c"), "c");
  // Shares its leading characters with the base but not a whole component, so it is not below it
  // and comes back unchanged.
  EXPECT_EQ(relative_slash_path("/a/b", "/a/bc/d"), "/a/bc/d");
  EXPECT_EQ(relative_slash_path("/a/b", "/a/b"), "");
  EXPECT_EQ(relative_slash_path("/a/b", "/a/b/c//d"), "c/d");
  // The path is not normalized: a "." component stays, though a doubled slash is merged.
  EXPECT_EQ(relative_slash_path("/a/b", "/a/b/./c"), "./c");
  // Backslashes become slashes, and a byte that is not UTF-8 becomes U+FFFD, whose encoding is EF
  // BF BD.
  EXPECT_EQ(relative_slash_path("/a", "/a/x\\y\xff"), "x/y\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velkaro

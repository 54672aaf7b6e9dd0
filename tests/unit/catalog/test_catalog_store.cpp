/*
 * Takes a catalog from the cached file on disk through loading and matching to the JSON page. Each
 * test fills its own temporary folder with the fixture writers and reads it back through the
 * loaders under test. The middle tests rewrite one file in quick succession, so an answer left
 * over from an earlier load shows up as a wrong id or address.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_json.h"
#include "catalog/catalog_store.h"
#include "fixtures/catalog_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(LoadCatalog, UnusableFilesGiveNone) {
  TempDir dir;
  EXPECT_EQ(catalog_path(dir.path()), dir / "manager" / "components.json");
  EXPECT_FALSE(load_cached_catalog(dir.path()));  // no file yet

  OrderedJson foreign = test::catalog_document();
  // The package id is "other.x", where the tests that load successfully give ordinary components
  // "velkaro." ids. One such entry makes the whole file give no catalog; it is not merely skipped.
  foreign["components"] = {test::component_entry("x", "other.x")};
  // The byte \xFF can never occur in UTF-8, so the first text fails on its encoding although its
  // braces and quotes balance.
  for (const std::string& text : {std::string("{\"schemaVersion\":1,\"modpackVersion\":\"\xFF\"}"),
                                  test::catalog_text(foreign), std::string("not json")}) {
    test::write_cached_catalog(dir.path(), text);
    EXPECT_FALSE(load_cached_catalog(dir.path())) << text;
  }
  // The last text is still on disk, and a directory cannot be created where a regular file stands.
  fs::remove(catalog_path(dir.path()));
  fs::create_directories(catalog_path(dir.path()));  // a folder where the file belongs
  EXPECT_FALSE(load_cached_catalog(dir.path()));
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(catalog_path(dir.path()), kind);
    EXPECT_FALSE(load_cached_catalog(dir.path())) << test::hostile_name(kind);
  }
}

TEST(LoadCatalog, PreviewsFolderBesideTheFile) {
  TempDir dir;
  fs::path file = test::write_cached_catalog(dir.path(), test::catalog_text(test::catalog_document()));
  auto none = load_cached_catalog(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->previews_dir, std::nullopt);

  test::write_file(file.parent_path() / "previews", "a file, not a folder");
  // The catalog file has not changed since the first load, so the previews folder has to be looked
  // up on each load, even if the parse is kept.
  EXPECT_EQ(load_cached_catalog(dir.path())->previews_dir, std::nullopt);

  fs::remove(file.parent_path() / "previews");
  fs::create_directories(file.parent_path() / "previews");
  // The result is the folder that holds "previews", not "previews" itself.
  EXPECT_EQ(load_cached_catalog(dir.path())->previews_dir, file.parent_path());
}

TEST(LoadCatalog, AFileRewrittenInPlaceIsReadAgain) {
  // Rewritten at once with the same length: the kept parse must not answer for it.
  TempDir dir;
  // Ids of four letters keep the file size equal in each round, so size alone cannot reveal the
  // change. The third round must go back to "aaaa" after "bbbb".
  for (const char* id : {"aaaa", "bbbb", "aaaa"}) {
    OrderedJson doc = test::catalog_document();
    doc["components"] = {test::component_entry(id, std::string("velkaro.") + id)};
    test::write_cached_catalog(dir.path(), test::catalog_text(doc));
    auto catalog = load_cached_catalog(dir.path());
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->components.size(), 1u);
    EXPECT_EQ(catalog->components[0].id, id);
  }
}

TEST(SharedMatcher, MatchesTheCatalogItIsAskedAbout) {
  // The kept matcher must never answer for a catalog loaded since, nor for one still held.
  TempDir dir;
  // While they are all held, two different catalogs cannot share an address, which gives the
  // pointer comparison below its meaning.
  std::vector<std::shared_ptr<const Catalog>> held;
  for (const char* id : {"aaaa", "bbbb", "aaaa"}) {
    OrderedJson doc = test::catalog_document();
    doc["components"] = {test::component_entry(id, std::string("velkaro.") + id)};
    test::write_cached_catalog(dir.path(), test::catalog_text(doc));
    held.push_back(load_cached_shared_catalog(dir.path()));
    ASSERT_TRUE(held.back());
  }
  // The second pass steps from the last catalog back to the first. Both have the id "aaaa", so
  // only the address check could tell them apart.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& catalog : held) {
      auto matcher = shared_matcher(catalog);
      EXPECT_EQ(&matcher->catalog(), catalog.get());
      const std::string& id = catalog->components[0].id;
      const CatalogComponent* owner = matcher->component_for_file("velkaro." + id + "_1.0.mtmod");
      ASSERT_NE(owner, nullptr) << id;
      EXPECT_EQ(owner->id, id);
      // For "aaaa" this asks about "velkaro.bbbb_1.0.mtmod", a file that only the other catalog's
      // component would claim.
      EXPECT_EQ(matcher->component_for_file(std::string("velkaro.") + (id == "aaaa" ? "bbbb" : "aaaa") + "_1.0.mtmod"),
                nullptr);
    }
  }
  // The matcher keeps its catalog alive after every other holder let go.
  auto matcher = shared_matcher(held.back());
  // The matcher is fetched before this, since back() on an empty vector is undefined.
  held.clear();
  EXPECT_EQ(matcher->catalog().components[0].id, "aaaa");
}

TEST(SerializeCatalog, PageFormWritesEveryMember) {
  TempDir dir;
  OrderedJson doc = test::catalog_document();
  OrderedJson inside = test::dependency_entry("inside", "other.inside");
  inside["kind"] = "dependency";
  // "inside" is listed among the components but has the kind "dependency". The page moves it
  // behind "lib", so it is expected at index 1 of the dependencies.
  doc["components"] = {test::component_entry("hangar", "velkaro.hangar"), inside};
  doc["dependencies"] = {test::dependency_entry("lib", "other.lib")};
  test::write_cached_catalog(dir.path(), test::catalog_text(doc));
  // The folder must exist before the load, which is when previews_dir is settled.
  fs::create_directories(dir / "manager" / "previews");
  auto catalog = load_cached_catalog(dir.path());
  ASSERT_TRUE(catalog);

  OrderedJson page = serialize_catalog(*catalog);
  std::vector<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the members as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "modpackVersion", "platform", "extension", "categories",
                                            "presets", "components", "dependencies", "ownedPatterns", "ownedPaths",
                                            "conflicts", "previewsDir"}));
  EXPECT_EQ(page["previewsDir"], (dir / "manager").native());
  const OrderedJson& hangar = page["components"][0];
  // Members without a value are still written, as null or as an empty string for each language.
  EXPECT_EQ(hangar["preview"], (OrderedJson{{"image", nullptr}, {"video", nullptr}, {"audio", nullptr}}));
  EXPECT_TRUE(hangar["sha256"].is_null());
  EXPECT_TRUE(hangar["size"].is_null());
  EXPECT_TRUE(hangar["perf"].is_null());
  EXPECT_EQ(hangar["catalogued"], true);
  EXPECT_EQ(hangar["description"], (OrderedJson{{"ru", ""}, {"en", ""}}));
  ASSERT_EQ(page["dependencies"].size(), 2u);
  EXPECT_EQ(page["dependencies"][1]["id"], "inside");
  EXPECT_EQ(page["dependencies"][1]["kind"], "dependency");
  std::vector<std::string> dependency_keys;
  for (auto it = page["dependencies"][0].begin(); it != page["dependencies"][0].end(); ++it) {
    dependency_keys.push_back(it.key());
  }
  EXPECT_EQ(dependency_keys, (std::vector<std::string>{"id", "kind", "packageId", "version", "file", "title",
                                                       "description", "author", "licence", "sourceUrl", "sha256",
                                                       "size", "requiredBy", "restartRequired"}));
}

}  // namespace
}  // namespace velkaro

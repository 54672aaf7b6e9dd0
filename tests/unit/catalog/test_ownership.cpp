#include <gtest/gtest.h>

#include "catalog/catalog_parse.h"
#include "catalog/glob.h"
#include "catalog/ownership.h"
#include "fixtures/catalog_fixture.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

CatalogComponent component(const char* id, const char* package_id, const char* file) {
  CatalogComponent c;
  c.id = id;
  c.package_id = package_id;
  c.file = file;
  return c;
}

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"velkaro.*.mtmod", "VELKARO.HANGAR_1.0.MTMOD", true},
      {"velkaro.*.mtmod", "velkaro.hangar_1.0.wotmod", false},
      {"a*z", "a\\b/c\\z", true},        // "*" crosses both separators
      {"a/b", "a\\b", true},             // the separators match each other
      {"?x", "/x", true},
      {"*.mtmod", ".mtmod", true},       // a leading "." needs no literal match
      {"[a-c]*", "B1", true},
      {"[!a-c]*", "b1", false},
      {"[!a-c]*", "d1", true},
      {"[]]x", "]x", true},
      {"[abc", "a", false},              // an unclosed class compiles to nothing
      {"a**", "abc", false},             // "**" only as a whole segment
      {"**/x.mtmod", "x.mtmod", true},
      {"**/x.mtmod", "a/b\\x.mtmod", true},
      {"a/**", "a/b/c", true},
      {"мод*", "мод_1", true},
      {"?", "ж", true},                  // one character, not one byte
      {"velkaro.?", "velkaro.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(ComponentForFile, FileNameOrPackageIdAndExtension) {
  std::vector<CatalogComponent> components = {
      component("hangar", "velkaro.hangar", "velkaro.hangar_1.0.mtmod"),
      component("bare", "bare", "bare_1"),
      component("other-case", "net.durnevaro.Case", "NET.DURNEVARO.CASE.special.MTMOD"),
  };
  struct Case {
    const char* name;
    const char* id;  // nullptr: no component
  } cases[] = {
      {"velkaro.hangar_1.0.mtmod", "hangar"},
      {"VELKARO.HANGAR_2.0.MTMOD", "hangar"},
      {"velkaro.hangar_2.0.wotmod", nullptr},  // same prefix, other extension
      {"bare_2", "bare"},                      // no extension on either side
      {"bare_2.mtmod", nullptr},
      {"net.durnevaro.case.special.mtmod", "other-case"},  // the file name in other case
      {"velkaro.hangar.mtmod", nullptr},
  };
  for (const auto& c : cases) {
    const CatalogComponent* found = component_for_file(components, c.name);
    if (c.id == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->id, c.id) << c.name;
    }
  }
  EXPECT_NE(find_component(components, "hangar"), nullptr);
  EXPECT_EQ(find_component(components, "Hangar"), nullptr);
}

TEST(ListInstalledPackages, VersionFromTheName) {
  Catalog catalog;
  catalog.components = {component("hangar", "velkaro.hangar", "velkaro.hangar_1.0.mtmod"),
                        component("odd", "velkaro.odd", "Special-Odd.mtmod")};
  std::vector<fs::path> paths = {"/m/README.txt", "/m/VELKARO.HANGAR_2.1.mtmod", "/m/velkaro.hangar_.mtmod",
                                 "/m/special-odd.MTMOD", "/m/"};
  auto packages = list_installed_packages(paths, catalog);
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].id, "hangar");
  EXPECT_EQ(packages[0].path, fs::path("/m/VELKARO.HANGAR_2.1.mtmod"));
  EXPECT_EQ(packages[0].name, "VELKARO.HANGAR_2.1.mtmod");
  EXPECT_EQ(packages[0].version, "2.1");
  EXPECT_EQ(packages[1].version, "");
  EXPECT_EQ(packages[2].id, "odd");
  EXPECT_EQ(packages[2].version, std::nullopt);
}

TEST(IsOwnedFile, PatternsThenComponents) {
  Catalog catalog = catalog_or_default(std::nullopt);
  EXPECT_EQ(catalog.schema_version, 1u);
  EXPECT_EQ(catalog.owned_patterns, (std::vector<std::string>{"net.durnevaro.*.mtmod", "net.durnevaro.*.wotmod",
                                                              "velkaro.*.mtmod", "velkaro.*.wotmod"}));
  EXPECT_TRUE(is_owned_file(catalog, "Velkaro.Anything_1.WOTMOD"));
  EXPECT_FALSE(is_owned_file(catalog, "other.mod_1.wotmod"));

  // A catalog's own non-empty list stays as it is; components own their files too.
  Catalog own;
  own.owned_patterns = {"velkaro.only.*"};
  own.components = {component("special", "velkaro.special", "Special.mtmod")};
  Catalog kept = catalog_or_default(own);
  EXPECT_EQ(kept.owned_patterns, own.owned_patterns);
  EXPECT_TRUE(is_owned_file(kept, "velkaro.only.x"));
  EXPECT_TRUE(is_owned_file(kept, "special.MTMOD"));
  EXPECT_FALSE(is_owned_file(kept, "velkaro.hangar_1.mtmod"));
}

}  // namespace
}  // namespace velkaro

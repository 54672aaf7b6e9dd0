#include <algorithm>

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
      {"*a*b", "xaxbxab", true},         // the last star takes more after a dead end
      {"*a*b", "xaxbxa", false},
      {"a*a*a", "aaaa", true},
      {"a*a*a", "aa", false},
      {"*.mtmod", "x.mtmod.part", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"*?", "", false},
      {"[Ж-И]*", "з", false},           // classes fold ASCII letters only
      {"x**/y", "x/y", false},           // "**" inside a segment does not compile
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(GlobMatch, CompiledOnceMatchesLikeEachCall) {
  GlobPattern pattern("velkaro.*.[mw]otmod");
  EXPECT_TRUE(pattern.valid());
  for (const char* name : {"velkaro.a.mtmod", "VELKARO.B.WOTMOD", "velkaro..xotmod", "velkaro.ж.mtmod", "velkaro.mtmod"}) {
    EXPECT_EQ(pattern.matches(name), glob_match("velkaro.*.[mw]otmod", name)) << name;
  }
  EXPECT_FALSE(GlobPattern("[abc").valid());
  EXPECT_FALSE(GlobPattern("[abc").matches("a"));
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

// The matcher must answer as the scan of the catalog does, including which of several
// matching components wins; the catalog holds the cases where that is not obvious.
TEST(PackageMatcher, AnswersAsTheCatalogScan) {
  Catalog catalog;
  catalog.owned_patterns = {"velkaro.owned.*", "[abc"};
  catalog.components = {
      component("first", "velkaro.a", "velkaro.a_1.mtmod"),
      // "first" claims its file through the prefix rule: the file itself wins.
      component("late-file", "velkaro.late", "VELKARO.A_9.MTMOD"),
      component("same-id-wotmod", "velkaro.a", "velkaro.a_1.wotmod"),
      component("underscored", "velkaro.a_b", "velkaro.a_b_1.mtmod"),
      // Found only at the second "_" of its names.
      component("deep", "velkaro.deepest_y", "velkaro.deepest_y_1.mtmod"),
      component("odd-file", "velkaro.odd", "Odd-Name.mtmod"),
      component("odd-again", "velkaro.odd2", "odd-name.MTMOD"),
      component("bare", "velkaro.bare", "velkaro.bare_1"),
      component("dot-first", "velkaro.dot", ".hidden"),
      component("cyrillic", "velkaro.Жук", "velkaro.Жук_1.mtmod"),
      component("sigma", "velkaro.ΣΑΣ", "velkaro.ΣΑΣ_1.mtmod"),
      component("empty-id", "", "_x.mtmod"),
      // A longer packageId claims the first one's file; of two components with one file,
      // the first has it, whichever the prefix rule gives it to.
      component("short-file", "velkaro.s", "velkaro.s_long_1.mtmod"),
      component("long", "velkaro.s_long", "velkaro.s_long_2.mtmod"),
      component("twin-short", "velkaro.twin", "velkaro.twin_b_1.mtmod"),
      component("twin-long", "velkaro.twin_b", "velkaro.twin_b_1.mtmod"),
      component("pair-prefixed", "velkaro.pair", "velkaro.pair_1.mtmod"),
      component("pair-again", "velkaro.pair2", "velkaro.pair_1.mtmod"),
  };
  const PackageMatcher matcher(catalog);
  EXPECT_EQ(&matcher.catalog(), &catalog);

  std::vector<std::string> names = {
      "", "_", "_x.mtmod", "_y.mtmod", ".hidden", ".HIDDEN", "x.hidden", "velkaro.owned.anything",
      "velkaro.bare_2", "velkaro.bare_2.mtmod", "odd-name.mtmod", "ODD-NAME.MTMOD", "velkaro.odd_3.mtmod",
      "velkaro.a_b_2.mtmod", "velkaro.a_b_2.wotmod", "velkaro.a_c.mtmod", "velkaro.a_.wotmod", "velkaro.a_9.mtmod",
      "velkaro.late_1.mtmod", "VELKARO.ЖУК_2.MTMOD", "velkaro.жук_2.wotmod", "velkaro.σας_3.mtmod",
      "VELKARO.ΣΑΣ_3.MTMOD", "velkaro.a_1.mtmod.part", "velkaro.a", "velkaro.a_", "other_1.mtmod",
      std::string("velkaro.a_\xff.mtmod"), std::string(300, 'A') + "_1.mtmod", "velkaro.a_" + std::string(300, 'x') + ".mtmod",
  };
  // Every catalog file in other letter cases, and with other versions.
  for (const auto& c : catalog.components) {
    names.push_back(c.file);
    names.push_back(c.package_id + "_0.1.mtmod");
    names.push_back(c.package_id + "_0.1");
  }
  for (const auto& name : names) {
    const CatalogComponent* scanned = component_for_file(catalog.components, name);
    const CatalogComponent* matched = matcher.component_for_file(name);
    EXPECT_EQ(matched, scanned) << name << ": " << (matched ? matched->id : "none") << " against "
                                << (scanned ? scanned->id : "none");
    EXPECT_EQ(matcher.is_owned_file(name), is_owned_file(catalog, name)) << name;
  }
  EXPECT_EQ(matcher.component_for_file("VELKARO.A_9.MTMOD")->id, "late-file");
  // "velkaro.a" and "_" start it too, and that component comes first: the longer wins.
  EXPECT_EQ(matcher.component_for_file("velkaro.a_b_2.mtmod")->id, "underscored");
  EXPECT_EQ(matcher.component_for_file("velkaro.s_long_1.mtmod")->id, "short-file");
  EXPECT_EQ(matcher.component_for_file("velkaro.s_long_3.mtmod")->id, "long");
  EXPECT_EQ(matcher.component_for_file("velkaro.twin_b_1.mtmod")->id, "twin-short");
  EXPECT_EQ(matcher.component_for_file("velkaro.twin_b_2.mtmod")->id, "twin-long");
  EXPECT_EQ(matcher.component_for_file("velkaro.pair_1.mtmod")->id, "pair-prefixed");
  EXPECT_EQ(matcher.component_for_file("velkaro.a_b_2.wotmod")->id, "same-id-wotmod");
  EXPECT_EQ(matcher.component_for_file("velkaro.deepest_y_2.mtmod")->id, "deep");
  EXPECT_EQ(matcher.component_for_file("odd-name.mtmod")->id, "odd-file");
  EXPECT_EQ(matcher.component_for_file("velkaro.a_2.wotmod")->id, "same-id-wotmod");
  EXPECT_EQ(matcher.component_for_file("velkaro.жук_2.mtmod")->id, "cyrillic");
  EXPECT_TRUE(matcher.is_owned_file("VELKARO.OWNED.x"));
  EXPECT_FALSE(matcher.is_owned_file("velkaro.nothing.mtmod"));
}

// Each packageId with "_" begins the next: a name is the longest one's that names it with
// its file's extension, in either catalog order.
TEST(ComponentForFile, TheLongestPackageIdThatNamesTheFileOwnsIt) {
  Catalog catalog;
  catalog.components = {component("hud", "velkaro.hud", "velkaro.hud_1.0.mtmod"),
                        component("extra", "velkaro.Hud_Extra", "velkaro.hud_extra_1.0.wotmod"),
                        component("big", "velkaro.hud_extra_big", "velkaro.hud_extra_big_1.0.mtmod")};
  struct Case {
    const char* name;
    const char* id;  // nullptr: no component
    const char* version;
  } cases[] = {
      {"velkaro.hud_2.mtmod", "hud", "2"},
      {"VELKARO.HUD_EXTRA_2.WOTMOD", "extra", "2"},
      {"velkaro.hud_extra_2.mtmod", "hud", "extra_2"},  // not the extension of extra's file
      {"velkaro.hud_extra_big_2.mtmod", "big", "2"},
      {"velkaro.hud_extra_big_2.wotmod", "extra", "big_2"},
      {"velkaro.hud_extrabig_2.mtmod", "hud", "extrabig_2"},
      {"velkaro.hud_extra_big_.mtmod", "big", ""},
      {"velkaro.hud_extra_big_2", nullptr, nullptr},
  };
  for (bool reversed : {false, true}) {
    if (reversed) std::reverse(catalog.components.begin(), catalog.components.end());
    const PackageMatcher matcher(catalog);
    for (const auto& c : cases) {
      std::string where = std::string(c.name) + (reversed ? " (reversed)" : "");
      const CatalogComponent* scanned = component_for_file(catalog.components, c.name);
      EXPECT_EQ(matcher.component_for_file(c.name), scanned) << where;
      auto package = matcher.installed_package(fs::path("/m") / c.name);
      if (c.id == nullptr) {
        EXPECT_EQ(scanned, nullptr) << where;
        EXPECT_FALSE(package) << where;
        continue;
      }
      ASSERT_NE(scanned, nullptr) << where;
      EXPECT_EQ(scanned->id, c.id) << where;
      ASSERT_TRUE(package) << where;
      EXPECT_EQ(package->id, c.id) << where;
      EXPECT_EQ(package->version, c.version) << where;
    }
  }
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

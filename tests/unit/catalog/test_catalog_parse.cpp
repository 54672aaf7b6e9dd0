/*
 * Checks parse_catalog from the reading of the text to the rules on its contents: the accepted
 * forms, the exact message of each refusal, the defaults of absent fields, and the entries that
 * are dropped without an error. Raw JSON text is used where repeated keys, number spelling or
 * broken syntax matter; other documents start from the fixture's valid catalog and change a few
 * members. Reading failures carry the Json variant, while refused names carry the InvalidPath
 * code. The larger tests are tables whose labels are printed when a row fails.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_parse.h"
#include "fixtures/catalog_fixture.h"

namespace velkaro {
namespace {

using test::catalog_document;
using test::component_entry;
using test::dependency_entry;

// The first argument goes between the brackets as it is, so several entries are joined by commas
// without brackets of their own. The rest follows the closing bracket and must therefore begin
// with a comma, as in ,"conflicts":{}.
std::string with_components(const std::string& components_json, const std::string& rest = "") {
  return R"({"schemaVersion":1,"modpackVersion":"1","components":[)" + components_json + "]" + rest + "}";
}

// A valid entry to put before a bad one, so that the message has to name index 1 rather than 0.
const std::string kComponent = component_entry("hangar", "velkaro.hangar").dump();

TEST(ParseCatalog, MinimalForms) {
  // Three spellings of one catalog: an object, an array whose values are taken by position, and an
  // object after two byte-order marks and a space, with a line break at the end. The third also
  // gives an absolute previewsDir, which is dropped without an error, so the same checks hold for
  // all three.
  for (const std::string& text :
       {std::string(R"({"schemaVersion":1,"modpackVersion":"2025.1"})"), std::string(R"([1,"2025.1"])"),
        std::string("\xEF\xBB\xBF\xEF\xBB\xBF {\"schemaVersion\":1,\"modpackVersion\":\"2025.1\",\"previewsDir\":\"/x\"}\r\n")}) {
    auto catalog = parse_catalog(text);
    ASSERT_TRUE(catalog) << text << ": " << catalog.error().text();
    EXPECT_EQ(catalog->schema_version, 1u);
    EXPECT_EQ(catalog->modpack_version, "2025.1");
    // Absent members read as an empty text or an empty list, not as a failure.
    EXPECT_EQ(catalog->platform, "");
    EXPECT_TRUE(catalog->components.empty());
    EXPECT_TRUE(catalog->owned_patterns.empty());
    EXPECT_EQ(catalog->previews_dir, std::nullopt);
  }
}

// Most messages begin with the path to the bad value: member names joined by dots, with list
// positions counted from 0. In components[1].title.en the second component has a wrong English
// title. A failure of the catalog as a whole, a repeated key and too deep nesting are reported
// without a path.
TEST(ParseCatalog, ReadingFailures) {
  // The expected message is about category, which components need, and not about the null size:
  // the entry was read as a component, where a null size is allowed.
  std::string dependency_with_null_size = [] {
    OrderedJson d = dependency_entry("lib", "other.lib");
    d["size"] = nullptr;
    return d.dump();
  }();
  std::string component_without_category = [] {
    OrderedJson c = component_entry("c", "velkaro.c");
    c.erase("category");
    // The kind is compared with letter case: "Dependency" does not select the dependency form, so
    // the entry is read as a component and lacks its category.
    c["kind"] = "Dependency";
    return c.dump();
  }();
  // The spelling of a number counts, not only its value: 1.0 and 1e0 are floating point and -0 is
  // a signed integer, so none of them passes as u32. 4294967296 is one above the largest u32,
  // which makes it an invalid value rather than an invalid type. In array form the limit is eleven
  // values, and the row with twelve fails even though its last value is null.
  struct Case {
    const char* label;
    // The columns in the parser's messages depend on the exact text. In the row with characters
    // after the value, the object closes at column 40, a space follows and the x stands at column
    // 42. Changing with_components() moves column 61 of the later row in the same way.
    std::string text;
    const char* message;  // the reader's message, word for word
  } cases[] = {
      {"only marks and white space", "\xEF\xBB\xBF\xEF\xBB\xBF \n",
       R"([json.exception.parse_error.101] parse error at line 2, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal)"},
      {"characters after the value", R"({"schemaVersion":1,"modpackVersion":"1"} x)",
       R"([json.exception.parse_error.101] parse error at line 1, column 42: syntax error while parsing value - invalid literal; last read: '"1"} x'; expected end of input)"},
      {"array of twelve values", R"([1,"1","","",[],[],[],[],[],[],[],null])",
       R"(invalid length 12, expected RawCatalog with at most 11 elements)"},
      {"fractional schemaVersion", R"({"schemaVersion":1.0,"modpackVersion":"1"})",
       R"(schemaVersion: invalid type: floating point `1.0`, expected u32)"},
      {"negative schemaVersion", R"({"schemaVersion":-1,"modpackVersion":"1"})",
       R"(schemaVersion: invalid type: integer `-1`, expected u32)"},
      {"minus zero", R"({"schemaVersion":-0,"modpackVersion":"1"})",
       R"(schemaVersion: invalid type: integer `0`, expected u32)"},
      {"exponent", R"({"schemaVersion":1e0,"modpackVersion":"1"})",
       R"(schemaVersion: invalid type: floating point `1.0`, expected u32)"},
      {"too large schemaVersion", R"({"schemaVersion":4294967296,"modpackVersion":"1"})",
       R"(schemaVersion: invalid value: integer `4294967296`, expected u32)"},
      {"missing modpackVersion", R"({"schemaVersion":1})",
       R"(missing field `modpackVersion`)"},
      {"null platform", R"({"schemaVersion":1,"modpackVersion":"1","platform":null})",
       R"(platform: invalid type: null, expected a string)"},
      {"repeated top-level key", R"({"schemaVersion":1,"schemaVersion":1,"modpackVersion":"1"})",
       R"(duplicate key "schemaVersion")"},
      {"repeated key in a category",
       R"({"schemaVersion":1,"modpackVersion":"1","categories":[{"id":"a","id":"b","title":["r","e"]}]})",
       R"(duplicate key "id")"},
      {"repeated key in an unknown member", R"({"schemaVersion":1,"modpackVersion":"1","x":{"a":1,"a":2}})",
       R"(duplicate key "a")"},
      {"dependency with null size", with_components(dependency_with_null_size),
       R"(components[0]: missing field `category`)"},
      {"kind in other letter case read as component", with_components(component_without_category),
       R"(components[0]: missing field `category`)"},
      {"unknown perf", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1","file":"velkaro.c_1.mtmod",
                                          "category":"m","title":["r","e"],"perf":"extreme"})"),
       R"(components[0].perf: unknown variant `extreme`, expected `low`, `medium` or `high`)"},
      {"perf object with a value", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
          "file":"velkaro.c_1.mtmod","category":"m","title":["r","e"],"perf":{"low":1}})"),
       R"(components[0].perf.low: invalid type: integer `1`, expected unit variant)"},
      {"perf object with two members", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
          "file":"velkaro.c_1.mtmod","category":"m","title":["r","e"],"perf":{"low":null,"high":null}})"),
       R"(components[0].perf: invalid value: map, expected map with a single key)"},
      {"preview array of one value", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
          "file":"velkaro.c_1.mtmod","category":"m","title":["r","e"],"preview":["a.png"]})"),
       R"(components[0].preview: missing field `video`)"},
      {"conflict without components",
       R"({"schemaVersion":1,"modpackVersion":"1","conflicts":[{"id":"x","title":["r","e"],"patterns":["a*"]}]})",
       R"(conflicts[0]: missing field `components`)"},
      {"localized as one text", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
          "file":"velkaro.c_1.mtmod","category":"m","title":"t"})"),
       R"(components[0].title: invalid type: string "t", expected struct Localized)"},
      {"a component that is a number", with_components("5"),
       R"(components[0]: invalid type: integer `5`, expected struct CatalogComponent)"},
      {"nesting beyond the limit", std::string(200, '[') + std::string(200, ']'),
       R"(recursion limit exceeded)"},
      {"a number for a text deep inside", with_components(kComponent + "," + R"({"id":"c","packageId":"velkaro.c",
          "version":"1","file":"velkaro.c_1.mtmod","category":"m","title":{"ru":"r","en":5}})"),
       R"(components[1].title.en: invalid type: integer `5`, expected a string)"},
      {"an array-form entry with a wrong value", with_components(R"(["b","velkaro.b","1","velkaro.b_1.mtmod","m",["r",5]])"),
       R"(components[0].title.en: invalid type: integer `5`, expected a string)"},
      {"an author without url", R"({"schemaVersion":1,"modpackVersion":"1","dependencies":[{"id":"d","packageId":"o.d",
          "version":"1","file":"o.d_1.wotmod","title":["r","e"],"author":["n"]}]})",
       R"(dependencies[0].author: missing field `url`)"},
      {"a description of three texts", R"({"schemaVersion":1,"modpackVersion":"1","categories":[{"id":"a","title":["r","e"]},
          {"id":"b","title":["r","e"],"description":["r","e","x"]}]})",
       R"(categories[1].description: invalid length 3, expected Localized with at most 2 elements)"},
      {"a null conflict pattern", R"({"schemaVersion":1,"modpackVersion":"1","conflicts":[{"id":"x","title":["r","e"],
          "patterns":["a*",null],"components":["a"]}]})",
       R"(conflicts[0].patterns[1]: invalid type: null, expected a string)"},
      {"a preset flag as text", R"({"schemaVersion":1,"modpackVersion":"1","presets":[{"id":"p","title":["r","e"],"custom":"yes"}]})",
       R"(presets[0].custom: invalid type: string "yes", expected a boolean)"},
      {"array form with a number for the version", "[1, 2]",
       R"(modpackVersion: invalid type: integer `2`, expected a string)"},
      {"components as an object", R"({"schemaVersion":1,"modpackVersion":"1","components":{}})",
       R"(components: invalid type: map, expected a sequence)"},
      {"a dependency entry of components with a text size", with_components([] {
         OrderedJson d = dependency_entry("lib", "other.lib");
         // The lower-case text selects the dependency form. There the size has to be a number, so
         // the message expects u64, while the same field of a component expects "u64 or null".
         d["kind"] = "dependency";
         d["size"] = "100";
         return d.dump();
       }()),
       R"(components[0].size: invalid type: string "100", expected u64)"},
      {"a preview audio as number", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
          "file":"velkaro.c_1.mtmod","category":"m","title":["r","e"],"preview":{"audio":3}})"),
       R"(components[0].preview.audio: invalid type: integer `3`, expected a string or null)"},
      {"an owned path as number", R"({"schemaVersion":1,"modpackVersion":"1","ownedPaths":["a","b",5]})",
       R"(ownedPaths[2]: invalid type: integer `5`, expected a string)"},
      {"a repeated key in a preview of a component", with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
          "file":"velkaro.c_1.mtmod","category":"m","title":["r","e"],"preview":{"image":null,"image":null},"size":-1})"),
       R"(components[0].size: invalid type: integer `-1`, expected u64 or null)"},
      {"a catalog that is a text", R"("catalog")",
       R"(invalid type: string "catalog", expected struct RawCatalog)"},
      // Which failure is reported when there are several.
      {"a bad entry, then broken text", with_components("5,6") + " x",
       R"([json.exception.parse_error.101] parse error at line 1, column 61: syntax error while parsing value - invalid literal; last read: '6]} x'; expected end of input)"},
      {"a bad entry, then a repeated key", with_components("5", R"(,"a":{"b":1,"b":2})"),
       R"(duplicate key "b")"},
      {"a bad entry, then a bad member", with_components("5", R"(,"conflicts":{})"),
       R"(conflicts: invalid type: map, expected a sequence)"},
      {"two bad entries", with_components(kComponent + R"(,["c"],7)"),
       R"(components[1]: missing field `packageId`)"},
      {"bad entries in the array form", R"([1,"1","","",[],[],[)" + kComponent + R"(,[]]])",
       R"(components[1]: missing field `id`)"},
      {"a bad entry nested too deep", with_components(std::string(130, '[') + std::string(130, ']')),
       R"(recursion limit exceeded)"},
  };
  // The last rows fix which failure wins. Broken syntax, a repeated key and too deep nesting are
  // reported ahead of a wrong value, even one that stands earlier in the text. A wrong type of
  // another top-level member, such as conflicts, comes before the errors inside components, and
  // among entries the lowest index is named. Repeated keys inside a components entry are the
  // exception: the row with two image keys reports its negative size instead.
  for (const auto& c : cases) {
    auto catalog = parse_catalog(c.text);
    // ASSERT leaves the whole test at once, because the error read below exists only when parsing
    // failed; the EXPECT lines let the remaining rows run.
    ASSERT_FALSE(catalog) << c.label;
    EXPECT_EQ(catalog.error().variant(), AppError::Variant::Json) << c.label;
    EXPECT_EQ(catalog.error().text(), c.message) << c.label;
  }
}

TEST(ParseCatalog, MissingKeyIsNamed) {
  auto catalog = parse_catalog(with_components(R"({"id":"c","packageId":"velkaro.c","version":"1",
      "file":"velkaro.c_1.mtmod","title":["r","e"]})"));
  ASSERT_FALSE(catalog);
  // Looks only for the name of the field, so this check still holds if the wording around it
  // changes.
  EXPECT_NE(catalog.error().text().find("category"), std::string::npos) << catalog.error().text();
}

TEST(ParseCatalog, ComponentDefaultsAndAlternativeForms) {
  // A repeated key inside a components entry keeps the later value.
  std::string entries =
      R"({"id":"a","packageId":"velkaro.a","version":"1","file":"velkaro.a_1.mtmod","category":"m",
          "title":{"ru":"r","en":"e"},"sha256":null,"size":null,"perf":null,"kind":5,"version":"2",
          "preview":{"image":"previews/a.png"}},)"
      R"(["b","velkaro.b","1","velkaro.b_1.mtmod","m",["r","e"],["","d"],["",""],true,true,["p"],[null,"v"],
          ["a"],false,"ab",7,{"medium":null}],)"
      R"({"id":"c","packageId":"velkaro.c","version":"1","file":"velkaro.c_1.mtmod","category":"m",
          "title":["r","e"],"perf":"medium","size":18446744073709551615})";
  // The three entries show the object form with nulls, the array form, and an object with perf
  // given as text. In the first, version appears twice and a kind of 5, which is no text, is
  // ignored. The second gives its 17 values by position.
  auto catalog = parse_catalog(with_components(entries));
  ASSERT_TRUE(catalog) << catalog.error().text();
  ASSERT_EQ(catalog->components.size(), 3u);
  const auto& a = catalog->components[0];
  // The entry says "1" first and "2" later; the later value wins.
  EXPECT_EQ(a.version, "2");
  // The entry has none of these three flags: catalogued is true by default, the other two are
  // false.
  EXPECT_TRUE(a.catalogued);
  EXPECT_FALSE(a.required);
  EXPECT_FALSE(a.is_default);
  // An explicit null for sha256, size or perf means the same as leaving the member out.
  EXPECT_EQ(a.sha256, std::nullopt);
  EXPECT_EQ(a.size, std::nullopt);
  EXPECT_EQ(a.perf, std::nullopt);
  EXPECT_EQ(a.preview.image, "previews/a.png");
  EXPECT_EQ(a.preview.video, std::nullopt);
  EXPECT_EQ(a.description.ru, "");

  // By position, the twelfth value [null,"v"] is the preview with no image and a video, the
  // sixteenth is the size 7, and the last is perf as an object. {"medium":null} means the same as
  // the text "medium" in the third entry.
  const auto& b = catalog->components[1];
  EXPECT_EQ(b.description.en, "d");
  EXPECT_TRUE(b.required);
  EXPECT_FALSE(b.catalogued);
  EXPECT_EQ(b.preview.video, "v");
  EXPECT_EQ(b.size, 7u);
  EXPECT_EQ(b.perf, PerfLevel::Medium);
  EXPECT_EQ(catalog->components[2].perf, PerfLevel::Medium);
  // This is 2^64 - 1, the largest u64, so the size must not pass through a signed or
  // floating-point type on the way.
  EXPECT_EQ(catalog->components[2].size, 18446744073709551615ull);
}

TEST(ParseCatalog, DependencyEntriesOfComponentsGoLast) {
  OrderedJson doc = catalog_document();
  OrderedJson inside = dependency_entry("inside", "other.inside");
  inside["kind"] = "dependency";
  OrderedJson as_object_kind = component_entry("object-kind", "velkaro.ok");
  as_object_kind["kind"] = {{"dependency", nullptr}};  // stays a component
  // The dependency stands between two components, so taking it out has to close the gap:
  // "object-kind" moves from index 2 to index 1.
  doc["components"] = {component_entry("a", "velkaro.a"), inside, as_object_kind};
  doc["dependencies"] = {dependency_entry("first", "other.first")};
  auto catalog = parse_catalog(test::catalog_text(doc));
  ASSERT_TRUE(catalog) << catalog.error().text();
  ASSERT_EQ(catalog->components.size(), 2u);
  EXPECT_EQ(catalog->components[1].id, "object-kind");
  // Entries of the dependencies list come first, and those found among the components are
  // appended, although components is assigned first here.
  ASSERT_EQ(catalog->dependencies.size(), 2u);
  EXPECT_EQ(catalog->dependencies[0].id, "first");
  EXPECT_EQ(catalog->dependencies[1].id, "inside");
}

// One foreign component refuses the whole catalog; it is not just left out. A package id needs
// something after its prefix, so the bare prefix is refused, while a prefix in capitals is
// accepted. With two foreign components, x and y, the message names x, the first in the list.
TEST(ParseCatalog, ForeignComponentsRefuseTheCatalog) {
  struct Case {
    const char* label;
    std::vector<OrderedJson> components;
    const char* named;  // nullptr: accepted
  } cases[] = {
      {"package id equal to a prefix", {component_entry("bare", "velkaro.")}, "bare"},
      {"upper-case own prefix", {component_entry("upper", "Net.Durnevaro.Upper")}, nullptr},
      {"the first foreign one", {component_entry("ok", "velkaro.ok"), component_entry("x", "other.x"),
                                 component_entry("y", "other.y")}, "x"},
      {"own id, foreign file", {[] {
         // The package id keeps its own prefix and only the file changes, so this row shows that
         // the file name is checked as well.
         OrderedJson c = component_entry("file", "velkaro.file");
         c["file"] = "other_1.mtmod";
         return c;
       }()}, "file"},
  };
  for (const auto& c : cases) {
    OrderedJson doc = catalog_document();
    doc["components"] = c.components;
    auto catalog = parse_catalog(test::catalog_text(doc));
    if (c.named == nullptr) {
      EXPECT_TRUE(catalog) << c.label;
      // An accepted catalog has no error to compare.
      continue;
    }
    ASSERT_FALSE(catalog) << c.label;
    EXPECT_EQ(error_code(catalog.error()), ErrorCode::InvalidPath) << c.label;
    EXPECT_EQ(catalog.error().text(), std::string("the component ") + c.named + " is not a Durnevaro package");
  }
}

// Each id is read back from a manifest item, the text after its last "\" or "/" in a
// list split at "," and trimmed; packageIds are matched to files with letter case aside.
TEST(ParseCatalog, NamesTheManifestCannotHoldRefuseTheCatalog) {
  // The package id is derived from the id, which keeps the ids of one row distinct while the
  // category takes any text.
  auto in_category = [](const char* id, const char* category) {
    OrderedJson c = component_entry(id, std::string("velkaro.") + id);
    c["category"] = category;
    return c;
  };
  // Each refused id would come back changed from the manifest: a comma splits it, a slash or
  // backslash cuts off what stands before it, and white space at either end is trimmed, Unicode
  // spaces such as U+00A0 and U+3000 included. A space inside, as in "a b", is kept and allowed.
  struct Case {
    const char* label;
    std::vector<OrderedJson> components;
    // The raw literals hold a backslash and a letter, not a control character: the message shows a
    // line feed as \n and a backslash doubled, but prints Unicode spaces as they are.
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"comma", {component_entry("ui,extra", "velkaro.ui")}, R"(the component "ui,extra" has an id that the manifest cannot hold)"},
      {"line feed", {component_entry("top\nbottom", "velkaro.top")},
       R"(the component "top\nbottom" has an id that the manifest cannot hold)"},
      {"carriage return", {component_entry("top\r", "velkaro.top")},
       R"(the component "top\r" has an id that the manifest cannot hold)"},
      {"backslash", {component_entry("pack\\sight", "velkaro.sight")},
       R"(the component "pack\\sight" has an id that the manifest cannot hold)"},
      {"slash", {component_entry("pack/sight", "velkaro.sight")},
       R"(the component "pack/sight" has an id that the manifest cannot hold)"},
      {"leading space", {component_entry(" sight", "velkaro.sight")},
       R"(the component " sight" has an id that the manifest cannot hold)"},
      {"trailing tab", {component_entry("sight\t", "velkaro.sight")},
       R"(the component "sight\t" has an id that the manifest cannot hold)"},
      {"trailing no-break space", {component_entry("sight\u00A0", "velkaro.sight")},
       "the component \"sight\u00A0\" has an id that the manifest cannot hold"},
      {"leading ideographic space", {component_entry("\u3000sight", "velkaro.sight")},
       "the component \"\u3000sight\" has an id that the manifest cannot hold"},
      {"the first such component",
       {component_entry("fine", "velkaro.fine"), component_entry("a,b", "velkaro.ab"), component_entry("c/d", "velkaro.cd")},
       R"(the component "a,b" has an id that the manifest cannot hold)"},
      {"package ids in other letter case",
       {component_entry("hud", "velkaro.hud"), component_entry("other", "velkaro.other"),
        component_entry("HUD", "Velkaro.HUD")},
       R"(the component "HUD" has the package id of the component "hud", letter case aside)"},
      {"package ids in other Unicode letter case",
       {component_entry("small", "velkaro.\u00FF\u00E9"), component_entry("capital", "velkaro.\u0178\u00C9")},
       R"(the component "capital" has the package id of the component "small", letter case aside)"},
      {"the same package id twice",
       {component_entry("one", "velkaro.same"), component_entry("two", "velkaro.same", "2.0")},
       R"(the component "two" has the package id of the component "one", letter case aside)"},
      {"a foreign component named first",
       {component_entry("a,b", "velkaro.ab"), component_entry("x", "other.x")}, "the component x is not a Durnevaro package"},
      // The category is only a label of the item: anything goes there.
      {"names that items hold",
       {component_entry("a b", "velkaro.ab"), component_entry("x.y-z_1", "velkaro.xyz"), in_category("c1", "ui,extra"),
        in_category("c2", "top\r\nbottom"), in_category("c3", " a\\b/c\t"),
        // PackageIds that with "_" begin one another, in either order and letter case:
        // each owns its own files.
        component_entry("pack_x", "velkaro.pack_x"), component_entry("pack", "velkaro.pack"),
        component_entry("hud", "velkaro.HUD"), component_entry("hud_x", "velkaro.hud_x_y")},
       nullptr},
  };
  // The rows also fix the order of the checks. A foreign component is reported before an id that
  // cannot be held, even when it stands later: "a,b" comes first in its row, yet x is named. For
  // equal package ids the message blames the later component and names the earlier one, also with
  // others between them. Letter case is folded beyond ASCII, so U+00FF equals U+0178, and a
  // different version does not make the id a different one.
  for (const auto& c : cases) {
    OrderedJson doc = catalog_document();
    doc["components"] = c.components;
    auto catalog = parse_catalog(test::catalog_text(doc));
    if (c.message == nullptr) {
      ASSERT_TRUE(catalog) << c.label << ": " << catalog.error().text();
      // Equal counts show that no component was dropped on the way to being accepted.
      EXPECT_EQ(catalog->components.size(), c.components.size()) << c.label;
      continue;
    }
    ASSERT_FALSE(catalog) << c.label;
    EXPECT_EQ(error_code(catalog.error()), ErrorCode::InvalidPath) << c.label;
    EXPECT_EQ(catalog.error().text(), c.message) << c.label;
  }
}

// Everything wrong in this document is dropped quietly and the rest is kept in its order, unlike a
// foreign component, which refuses the whole catalog.
TEST(ParseCatalog, FiltersPatternsPathsRulesAndDependencies) {
  OrderedJson doc = catalog_document();
  // The second pattern would also match the files of other packages, so it cannot mark a file as
  // owned.
  doc["ownedPatterns"] = {"net.durnevaro.*.mtmod", "*.wotmod"};
  // Dropped are the empty path, one with "..", one with a drive letter and those starting with
  // either slash. The two relative paths stay, each with its slashes as written.
  doc["ownedPaths"] = {"", "a/../b", "c:/x", "/abs", "\\abs", "gui\\flash\\x.swf", "gui/maps"};
  auto rule = [](const char* id, std::vector<std::string> patterns, std::vector<std::string> components) {
    // A list made only of pairs that start with a text becomes an object, while {"r", "e"} becomes
    // an array of two texts, the short form of a localized text.
    return OrderedJson{{"id", id}, {"title", {"r", "e"}}, {"patterns", patterns}, {"components", components}};
  };
  // Patterns made of wildcards alone are dropped, and so are those that name an own package, also
  // behind leading stars. "?velkaro.x*" stays, since "?" demands a character before the prefix.
  // The second rule loses both of its patterns and goes with them. The third goes because its
  // components list is empty; leaving that member out altogether would be a reading failure
  // instead.
  doc["conflicts"] = {
      rule("mixed", {"*?*", "**velkaro.x*", "?velkaro.x*", "other_*"}, {"a"}),
      rule("all dropped", {"***", "net.durnevaro.y"}, {"a"}),
      rule("no components", {"other_*"}, {}),
  };
  OrderedJson short_licence = dependency_entry("licence63", "other.l");
  // A SHA-256 in hexadecimal has 64 digits; one digit fewer drops the whole dependency, not just
  // its licence.
  short_licence["licence"]["sha256"] = std::string(63, 'c');
  OrderedJson zero = dependency_entry("zero", "other.z");
  // Zero is a valid u64, so the entry reads without an error and is dropped only afterwards.
  zero["size"] = 0;
  OrderedJson zip = dependency_entry("zip", "other.zip");
  zip["file"] = "other.zip_1.zip";
  OrderedJson prefix = dependency_entry("prefix", "other.p");
  // The file name does not begin with the package id other.p, so the two do not belong together.
  prefix["file"] = "another_1.wotmod";
  OrderedJson upper = dependency_entry("upper", "Other.U");
  // Both the package id and the extension match the file name with letter case aside, so this one
  // is kept.
  upper["file"] = "other.u_1.WOTMOD";
  // The own prefix is required of components but not allowed for an entry of the dependencies
  // list.
  OrderedJson own = dependency_entry("own", "velkaro.lib");
  doc["dependencies"] = {short_licence, zero, zip, prefix, upper, own, dependency_entry("fine", "other.fine")};

  auto catalog = parse_catalog(test::catalog_text(doc));
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->owned_patterns, (std::vector<std::string>{"net.durnevaro.*.mtmod"}));
  EXPECT_EQ(catalog->owned_paths, (std::vector<std::string>{"gui\\flash\\x.swf", "gui/maps"}));
  // Of the three rules only the first still has both a pattern and a component.
  ASSERT_EQ(catalog->conflicts.size(), 1u);
  EXPECT_EQ(catalog->conflicts[0].id, "mixed");
  EXPECT_EQ(catalog->conflicts[0].patterns, (std::vector<std::string>{"?velkaro.x*", "other_*"}));
  EXPECT_EQ(catalog->conflicts[0].note.ru, "");
  // Of the seven dependencies two remain. Comparing the ids as a list checks their order as well.
  std::vector<std::string> kept;
  for (const auto& d : catalog->dependencies) kept.push_back(d.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"upper", "fine"}));
}

}  // namespace
}  // namespace velkaro

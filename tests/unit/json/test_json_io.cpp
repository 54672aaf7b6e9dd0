/*
 * Checks the strict JSON reader and the writer beside it. The first tests fix which texts are
 * refused; the later ones pass options that relax the ban on repeated keys, note the repeats, or
 * hand array elements to a callback while parsing goes on. Sorted and insertion-ordered results
 * are both covered. Failures come back as error values, and several tests compare their exact
 * text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_io.h"

namespace velkaro {
namespace {

TEST(StrictJson, RefusesWhatThePlainParserLetsThrough) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {" \r\n\t[1,2] \n", true},
      {R"({"a":1,"a":2})", false},          // repeated key
      {R"({"o":{"a":1,"a":1}})", false},    // repeated key below the top
      {R"([{"a":1},{"a":1}])", true},       // equal keys in two objects
      {"\xEF\xBB\xBF{}", false},            // byte-order mark
      {"{} x", false},                      // trailing text
      {"", false},
      {R"({"a":1,})", false},               // trailing comma
      {"\"\xFF\"", false},                  // invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text;
  }
}

// The cap counts open containers: 128 nested arrays parse, and one more is refused although its
// brackets balance.
TEST(StrictJson, NestingIsCapped) {
  std::string deep_ok(128, '['), deep_bad(129, '[');
  deep_ok += std::string(128, ']');
  deep_bad += std::string(129, ']');
  EXPECT_TRUE(parse_json_strict(deep_ok));
  auto bad = parse_json_strict(deep_bad);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "recursion limit exceeded");
}

TEST(StrictJson, RepeatsAllowedOnlyWhereThePathSaysSo) {
  StrictJsonOptions options;
  // Matches whatever lies at least two steps down under the top-level "list", so both the array
  // element and the object "o" inside it may repeat keys.
  options.repeats_allowed_at = [](std::span<const JsonPathStep> path) {
    return path.size() >= 2 && !path[0].is_index && path[0].key == "list";
  };
  auto inside = parse_json_strict(R"({"list":[{"a":1,"a":2,"o":{"b":1,"b":2}}]})", options);
  ASSERT_TRUE(inside);
  EXPECT_EQ((*inside)["list"][0]["a"], 2);
  EXPECT_FALSE(parse_json_strict(R"({"list":[],"x":{"a":1,"a":2}})", options));
  EXPECT_FALSE(parse_json_strict(R"({"other":[{"a":1,"a":2}]})", options));
  // The path of a later sibling is its own, not the one of an earlier container.
  EXPECT_FALSE(parse_json_strict(R"({"list":[{}],"y":[{"a":1,"a":2}]})", options));
}

TEST(StrictJson, ElementsHandedOverAsTheyComplete) {
  std::vector<std::string> taken;
  StrictJsonOptions options;
  // The path must be exactly "list", one step long. The list inside "o" has a longer path, so its
  // 6 stays in the result.
  options.elements_taken_at = [](std::span<const JsonPathStep> path) {
    return path.size() == 1 && !path[0].is_index && path[0].key == "list";
  };
  options.take_element = [&](std::size_t index, Json& element) {
    taken.push_back(std::to_string(index) + "=" + element.dump());
  };
  auto v = parse_json_strict(R"({"list":[1,{"a":[2]},[3,[4]],null],"other":[5],"o":{"list":[6]}})", options);
  ASSERT_TRUE(v);
  EXPECT_EQ(taken, (std::vector<std::string>{"0=1", R"(1={"a":[2]})", "2=[3,[4]]", "3=null"}));
  // Elements that were handed over are gone from the parsed value, which keeps an empty array in
  // their place. "other" is untouched.
  EXPECT_EQ(v->dump(), R"({"list":[],"o":{"list":[6]},"other":[5]})");

  // Text that breaks after some elements were handed over still fails as a whole.
  taken.clear();
  // Both elements reach the callback before the error at "x" is met, so a caller has to discard
  // what it took when the parse fails.
  EXPECT_FALSE(parse_json_strict(R"({"list":[1,2],"x":})", options));
  EXPECT_EQ(taken.size(), 2u);
}

// The kind follows the spelling: 1 is unsigned, -1 is signed and 1.5 is a float. The dump keeps z,
// a, m, which a sorted object would reorder.
TEST(StrictJson, KeepsNumberKindsAndOrder) {
  auto v = parse_ordered_json_strict(R"({"z":1,"a":-1,"m":1.5})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"].is_number_integer() && !(*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["m"].is_number_float());
  EXPECT_EQ(v->dump(), R"({"z":1,"a":-1,"m":1.5})");
}

TEST(StrictJson, RepeatedKeysInBothMemberOrders) {
  const char* text = R"({"b":0,"a":1,"a":2})";
  auto sorted = parse_json_strict(text);
  auto ordered = parse_ordered_json_strict(text);
  ASSERT_FALSE(sorted);
  ASSERT_FALSE(ordered);
  EXPECT_EQ(sorted.error().text(), R"(duplicate key "a")");
  EXPECT_EQ(ordered.error().text(), R"(duplicate key "a")");

  // Where repeats are let through, the last value wins in the first one's place.
  StrictJsonOptions lenient{.reject_duplicate_keys = false};
  EXPECT_EQ(parse_json_strict(text, lenient)->dump(), R"({"a":2,"b":0})");
  EXPECT_EQ(parse_ordered_json_strict(text, lenient)->dump(), R"({"b":0,"a":2})");
  // The later value replaces the earlier one whole, even when an array gives way to an object;
  // nothing is merged.
  EXPECT_EQ(parse_ordered_json_strict(R"({"o":{"x":[1],"x":{"y":1}}})", lenient)->dump(), R"({"o":{"x":{"y":1}}})");
}

TEST(StrictJson, RepeatedKeysNotedOnTheirOwnObject) {
  JsonRepeatedKeys repeats;
  auto v = parse_json_strict(R"({"a":1,"o":{"a":{"k":1,"k":2},"a":[3]},"l":[{"b":1},{"b":null,"b":2}]})",
                             {.note_repeated_keys = &repeats});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":1,"l":[{"b":1},{"b":2}],"o":{"a":[3]}})");
  // The top object has a single "a"; the repeat lies in "o", and a mark holds only for the object
  // in which the key repeated.
  EXPECT_FALSE(repeats.contains(*v, "a"));
  EXPECT_TRUE(repeats.contains((*v)["o"], "a"));
  EXPECT_FALSE(repeats.contains((*v)["l"][0], "b"));
  EXPECT_TRUE(repeats.contains((*v)["l"][1], "b"));
  EXPECT_FALSE(repeats.contains((*v)["l"], "b"));
  // Replaced values are kept aside, the object that "k" repeated in with its mark; a
  // replaced null is not kept.
  ASSERT_EQ(repeats.replaced.size(), 2u);
  // The inner object finishes first, so the 1 that "k" lost comes before the object {"k":2} that
  // "a" lost.
  EXPECT_EQ(repeats.replaced[0], 1);
  EXPECT_TRUE(repeats.contains(repeats.replaced[1], "k"));
  // One mark each for "o", for the replaced object inside it and for the second element of "l".
  // The last has a mark although its replaced null was not kept.
  EXPECT_EQ(repeats.marks.size(), 3u);

  // Everything else stays strict.
  JsonRepeatedKeys ignored;
  auto bom = parse_json_strict("\xEF\xBB\xBF{}", {.note_repeated_keys = &ignored});
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().text(), "expected value at line 1 column 1");
  auto deep = parse_json_strict(std::string(129, '[') + std::string(129, ']'), {.note_repeated_keys = &ignored});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
}

TEST(JsonWriter, InvalidUtf8IsAnErrorNotAThrow) {
  // A lead byte with no continuation byte after it. The library's own dump throws on this by
  // default, while dump_json has to return an error.
  Json bad = std::string("\xC3");
  auto out = dump_json(bad);
  ASSERT_FALSE(out);
  EXPECT_EQ(error_code(out.error()), ErrorCode::Json);
  EXPECT_EQ(*dump_json(Json{{"b", 1}, {"a", 2.0}}), R"({"a":2.0,"b":1})");
}

}  // namespace
}  // namespace velkaro

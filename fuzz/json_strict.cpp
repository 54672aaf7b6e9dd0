// The strict JSON reader: every option, the nesting cap and the writer's round trip.
#include "fuzz_support.h"
#include "json/json_io.h"

using namespace velkaro;

namespace {

// Objects and arrays on the deepest path; a scalar has depth 0.
int depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);

  auto strict = parse_json_strict(text);
  auto ordered = parse_ordered_json_strict(text);
  auto lenient = parse_json_strict(skip_utf8_boms(text), {.reject_bom = false, .reject_duplicate_keys = false});
  FUZZ_CHECK(!skip_utf8_boms(text).starts_with("\xEF\xBB\xBF"));
  FUZZ_CHECK(strict.has_value() == ordered.has_value());
  // Noting repeated keys takes what the lenient reader takes, the same way (but for a
  // byte-order mark), and notes nothing in text that the strict reader takes.
  JsonRepeatedKeys repeats;
  auto noted = parse_json_strict(text, {.note_repeated_keys = &repeats});
  if (!text.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(noted.has_value() == lenient.has_value());
    if (noted) FUZZ_CHECK(*noted == *lenient);
  }
  if (strict) FUZZ_CHECK(noted.has_value() && repeats.marks.empty() && repeats.replaced.empty());
  if (!strict) {
    FUZZ_CHECK(!strict.error().text().empty());
    return 0;
  }
  // What the strict reader takes, the lenient one takes the same way.
  FUZZ_CHECK(lenient.has_value());
  FUZZ_CHECK(*lenient == *strict);

  // The nesting cap is exact: the value's own depth passes, one less fails.
  int depth = depth_of(*strict);
  FUZZ_CHECK(depth <= kMaxJsonDepth);
  FUZZ_CHECK(parse_json_strict(text, {.max_depth = depth}).has_value());
  if (depth > 0) FUZZ_CHECK(!parse_json_strict(text, {.max_depth = depth - 1}).has_value());

  // Writing never throws, and what is written reads back to the same text.
  for (int indent : {-1, 2}) {
    auto written = dump_json(*strict, indent);
    FUZZ_CHECK(written.has_value());
    auto again = parse_json_strict(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(dump_json(*again, indent).value() == *written);
  }
  auto written_ordered = dump_json(*ordered);
  FUZZ_CHECK(written_ordered.has_value());
  FUZZ_CHECK(!describe_json_value(*strict).empty());
  return 0;
}

// JSON reading with the strict rules our own files need, and writing without throwing.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace velkaro {

using Json = nlohmann::json;               // free values: members in byte order of keys
using OrderedJson = nlohmann::ordered_json;  // our records: members in their fixed order

inline constexpr int kMaxJsonDepth = 128;

// One step from the top of a document down to a container: a member key or an index.
// The key is the member's own, valid while the policy runs.
struct JsonPathStep {
  bool is_index = false;
  std::string_view key;
  std::size_t index = 0;
};

struct StrictJsonOptions {
  // A leading byte-order mark makes the text invalid (the plain parser would skip it).
  bool reject_bom = true;
  // A key repeated within one object makes the text invalid.
  bool reject_duplicate_keys = true;
  // Objects and arrays nested deeper than this make the text invalid.
  int max_depth = kMaxJsonDepth;
  // Objects at these paths may repeat a key (the last one wins); the path leads from the
  // top value to the object itself.
  std::function<bool(std::span<const JsonPathStep>)> repeats_allowed_at = {};
  // Arrays at these paths hand each element, once it is complete, to take_element
  // instead of keeping it, so a long list is consumed as it is read; the path leads from
  // the top value to the array. Only the reader of Json values offers this.
  std::function<bool(std::span<const JsonPathStep>)> elements_taken_at = {};
  std::function<void(std::size_t index, Json& element)> take_element = {};
};

// One JSON value with nothing but white space around it, read through our own SAX handler.
Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});
Result<OrderedJson> parse_ordered_json_strict(std::string_view text,
                                              const StrictJsonOptions& options = {});

// Compact (indent < 0) or pretty; invalid UTF-8 fails with the writer's error instead of throwing.
Result<std::string> dump_json(const Json& value, int indent = -1);
Result<std::string> dump_json(const OrderedJson& value, int indent = -1);

// How a value is named in reader messages: "integer `5`", "string \"x\"", "null".
std::string describe_json_value(const Json& value);

// Drops every leading U+FEFF (EF BB BF).
std::string_view skip_utf8_boms(std::string_view text);

}  // namespace velkaro

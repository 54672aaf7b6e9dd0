// JSON reading with the strict rules our own files need, and writing without throwing.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The keys that objects of one document held more than once, for readers that let any key
// repeat and refuse only the repeats of keys they know.
struct JsonRepeatedKeys {
  // Each object by its own map: the address stays while the document lives, wherever the
  // object's value is moved.
  std::set<std::pair<const Json::object_t*, std::string>> marks;
  // Values that a repeated key replaced: kept, so that no later object reuses the storage
  // of one that had repeated keys itself.
  std::vector<Json> replaced;

  bool contains(const Json& object, const std::string& key) const;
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
  // When set, a key repeated within any object is noted here instead of refused (the last
  // value wins). Only the reader of Json values offers this.
  JsonRepeatedKeys* note_repeated_keys = nullptr;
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
// A text as a JSON string, quoted and escaped; bytes that are no UTF-8 are replaced.
std::string json_string_text(std::string_view text);
// The reader message of a value of another type: "invalid type: null, expected a boolean".
std::string invalid_json_type(const Json& value, std::string_view expected);
// A boolean read into out, or the reader message of what stands there instead.
std::optional<std::string> read_json_flag(const Json& value, bool& out);

// Drops every leading U+FEFF (EF BB BF).
std::string_view skip_utf8_boms(std::string_view text);

}  // namespace velkaro

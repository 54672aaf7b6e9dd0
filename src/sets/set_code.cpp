/*
 * Turns a set's name and component ids into a share code and back. Decoding unpacks the text under
 * two size limits, streams the JSON through a SAX reader that stops at the first misfit, and
 * passes what was collected to payload_to_set for normalizing. Every way to fail ends in the same
 * error, so a caller cannot tell a damaged code from one without valid ids.
 */
#include "sets/set_code.h"

#include <cmath>

#include "json/json_io.h"
#include "sets/set_json.h"
#include "sets/set_library.h"

namespace velkaro::sets {
namespace {

// Reads the payload while it streams past: unknown members are skipped without being
// kept and only the component ids the normalized list can hold are collected, so the
// memory a code takes stays near its inflated size.
class PayloadReader {
 public:
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  // The finite test comes first, so it also applies to numbers inside skipped members.
  bool number_float(Json::number_float_t v, const std::string&) { return std::isfinite(v) && scalar(); }
  bool string(std::string& v) {
    if (skipping()) return true;
    // Depth 2 outside a skipped value is reached only through the components array, so this string
    // is an id.
    if (depth_ == 2) {
      ids_.offer(v);
      return true;
    }
    if (depth_ != 1) return false;
    Slot slot = next_slot();
    if (slot == Slot::Skip) return true;
    if (slot != Slot::Name) return false;
    name_ = std::move(v);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skipping()) return true;
    // Only the top object has keys here: components is a list of strings.
    Slot slot = k == "name" ? Slot::Name : k == "components" ? Slot::Components : Slot::Skip;
    if (slot != Slot::Skip) {
      // A second "name" or "components" is refused, while unknown keys may repeat.
      bool& seen = slot == Slot::Name ? seen_name_ : seen_components_;
      if (seen) return false;
      seen = true;
    }
    pending_ = slot;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool complete() const { return done_; }
  std::string take_name() { return std::move(name_); }
  std::vector<std::string> take_ids() { return ids_.take(); }

 private:
  enum class Slot { Name, Components, Skip, Invalid };

  // While a value is skipped, skip_until_ holds the depth to come back to; -1 means nothing is
  // skipped.
  bool skipping() const { return skip_until_ >= 0; }

  // What the value that begins now at depth 1 is for.
  Slot next_slot() {
    // The array form goes by position, so each call uses up one index and must be made once per
    // value. The object form uses the slot that the last key left in pending_.
    if (top_is_array_) {
      std::size_t index = index_++;
      if (index == 0) return Slot::Name;
      if (index == 1) return Slot::Components;
      return Slot::Invalid;  // more values than fields
    }
    return pending_;
  }

  bool scalar() {
    if (skipping()) return true;
    if (depth_ != 1) return false;  // a bare scalar, or a component id that is no string
    // Neither field may be a number, a boolean or null, so a scalar passes only as the value of an
    // unknown key.
    return next_slot() == Slot::Skip;
  }

  bool open(bool is_array) {
    // Tested before the skip branch, so nesting inside unknown members is limited too.
    if (depth_ >= kMaxJsonDepth) return false;
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (depth_ == 0) {
      top_is_array_ = is_array;
    } else if (depth_ == 1) {
      Slot slot = next_slot();
      if (slot == Slot::Skip) {
        // For {"x":{"a":[1]}} this stores 1 when the value of x opens. The depth then goes to 2
        // and 3, and skipping ends when the close of x brings it back to 1.
        skip_until_ = depth_;
      } else if (slot != Slot::Components || !is_array) {
        return false;
      }
    } else {
      return false;  // a container among the component ids
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (skipping()) {
      if (depth_ == skip_until_) skip_until_ = -1;
      return true;
    }
    if (depth_ == 0) {
      // The array form needs exactly two values: ["n"] leaves index_ at 1 and fails. The object
      // form needs both keys, in whichever order.
      done_ = top_is_array_ ? index_ == 2 : (seen_name_ && seen_components_);
      return done_;
    }
    return true;
  }

  int depth_ = 0;
  int skip_until_ = -1;
  bool top_is_array_ = false;
  std::size_t index_ = 0;
  Slot pending_ = Slot::Skip;
  bool seen_name_ = false;
  bool seen_components_ = false;
  bool done_ = false;
  std::string name_;
  ComponentIdFilter ids_;
};

}  // namespace

AppError not_a_set_error() { return new_coded_error(ErrorCode::SetCode, "not a Durnevaro component set"); }

std::string encode_set_code(std::string_view name, std::span<const std::string> components) {
  OrderedJson payload = OrderedJson::object();
  payload["name"] = std::string(name);
  payload["components"] = std::vector<std::string>(components.begin(), components.end());
  // Compact output; bytes that are not valid UTF-8 become replacement characters, where the
  // default handler would throw.
  std::string json = payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return codes::encode_share_code(kSetCodePrefix, json);
}

Result<SetPayload> decode_set_code(std::string_view text) {
  auto content = codes::decode_share_code(text, {kSetCodePrefix, kMaxSetCodeBytes, kMaxInflatedPayloadBytes});
  if (!content) return std::unexpected(not_a_set_error());

  PayloadReader reader;
  bool ok = false;
  try {
    // The final true makes the parser refuse text after the JSON value. The reader returns false
    // on a parse error instead of throwing; the catch covers exceptions raised on the way.
    ok = Json::sax_parse(content->begin(), content->end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // complete() is asked as well, because the name and the ids count only once the top container
  // has closed with both fields present.
  if (!ok || !reader.complete()) return std::unexpected(not_a_set_error());
  std::string name = reader.take_name();
  std::vector<std::string> ids = reader.take_ids();
  return payload_to_set(name, ids);
}

Result<SetPayload> payload_to_set(std::string_view name, std::span<const std::string> components) {
  SetPayload out;
  out.components = normalize_component_ids(components);
  // Only the components decide whether there is a set; a name that cannot be normalized is left
  // empty below.
  if (out.components.empty()) return std::unexpected(not_a_set_error());
  auto normalized = normalize_set_name(name);
  if (normalized) out.name = std::move(*normalized);
  return out;
}

}  // namespace velkaro::sets

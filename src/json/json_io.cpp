/*
 * Reads JSON through a SAX handler that builds the tree itself, so that repeated keys, depth and
 * the handing over of elements are decided while the text is read. Each value event ends in one
 * placing step, which fills the root, the end of the innermost open array or the member slot that
 * the last key event chose. Refusals and library exceptions both come back as error results. The
 * remaining functions turn values into text, for output or for reader messages.
 */
#include "json/json_io.h"

#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace velkaro {
namespace {

// Builds the DOM like nlohmann's own parser, but refuses (or notes) repeated keys and refuses
// deep nesting.
template <class BasicJson>
class StrictDomBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  StrictDomBuilder(BasicJson& root, const StrictJsonOptions& options)
      : root_(root), options_(options) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = stack_.back();
    // One lookup both finds a repeat and makes the member's slot.
    auto [slot, inserted] = insert_member(*frame.value, k);
    // The slot stays valid until its value arrives, since no other member can be added to this
    // object before then.
    frame.slot = slot;
    if (inserted) return true;
    if constexpr (std::is_same_v<BasicJson, Json>) {
      // Noting comes before the refusal below, so it wins even when reject_duplicate_keys is set.
      if (options_.note_repeated_keys != nullptr) {
        note_repeat(*options_.note_repeated_keys, *frame.value, *slot);
        return true;
      }
    }
    if (options_.reject_duplicate_keys && !frame.repeats_allowed) {
      return fail(fmt::format("duplicate key {}",
                              BasicJson(k).dump(-1, ' ', false, BasicJson::error_handler_t::replace)));
    }
    // An allowed repeat reuses the member's slot, and the next value overwrites it: {"a":1,"a":2}
    // ends with 2.
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One open container. The pointer leads into the parent's storage or to the root and holds
  // because a parent takes no further value until this container closes.
  struct Frame {
    BasicJson* value;
    bool repeats_allowed;
    bool takes_elements;
    // The member that the next value of an object goes to, and its key (owned by the object).
    typename BasicJson::object_t::value_type* slot = nullptr;
    // Values placed so far. In an array whose elements are taken away this keeps counting although
    // the array itself stays empty.
    std::size_t count = 0;
  };

  // The member named k, made null when new; k is kept for the message of a repeat.
  static std::pair<typename BasicJson::object_t::value_type*, bool> insert_member(BasicJson& object, string_t& k) {
    auto& members = object.template get_ref<typename BasicJson::object_t&>();
    if constexpr (requires { members.try_emplace(std::move(k)); }) {
      auto [it, inserted] = members.try_emplace(std::move(k));
      return {&*it, inserted};
    } else {
      auto [it, inserted] = members.emplace(k, BasicJson());
      return {&*it, inserted};
    }
  }

  // The earlier value is set aside, not dropped: see JsonRepeatedKeys::replaced.
  static void note_repeat(JsonRepeatedKeys& repeats, const BasicJson& object,
                          typename BasicJson::object_t::value_type& member) {
    repeats.marks.emplace(object.template get_ptr<const typename BasicJson::object_t*>(), member.first);
    // The move leaves null in the slot until the new value comes. An earlier null owns no storage,
    // so it need not be kept.
    if (!member.second.is_null()) repeats.replaced.push_back(std::move(member.second));
  }

  bool open(nlohmann::json::value_t type) {
    // The stack holds the containers already open: with a max_depth of 2, [[1]] is read and the
    // third bracket of [[[1]]] is refused.
    if (static_cast<int>(stack_.size()) >= options_.max_depth) return fail("recursion limit exceeded");
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      bool in_array = parent.value->is_array();
      // The step says where the parent holds the new container; the root has none. In {"a":[5,{}]}
      // the inner object's path is the key a, then index 1, because the 5 has already raised the
      // count to 1.
      path_.push_back({in_array, in_array ? std::string_view() : std::string_view(parent.slot->first), parent.count});
    }
    bool repeats = type == nlohmann::json::value_t::object && options_.repeats_allowed_at &&
                   options_.repeats_allowed_at(path_);
    bool takes = false;
    if constexpr (std::is_same_v<BasicJson, Json>) {
      takes = type == nlohmann::json::value_t::array && options_.elements_taken_at && options_.take_element &&
              options_.elements_taken_at(path_);
    }
    // Placing raises the parent's count, so it has to follow the path step above, which uses the
    // old count as the index.
    BasicJson* value = place(BasicJson(type));
    stack_.push_back({value, repeats, takes, nullptr, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    // While containers are open the path has one step fewer than the stack. After the pop, equal
    // sizes mean that the last step belonged to the closed container; for the root the path is
    // already empty.
    if (!path_.empty() && path_.size() >= stack_.size()) path_.pop_back();
    // Only after the pop is the enclosing array on top, so a nested container is handed over
    // complete.
    hand_over_element();
    return true;
  }

  // The element just completed goes to take_element when its array takes its elements.
  void hand_over_element() {
    if constexpr (std::is_same_v<BasicJson, Json>) {
      if (stack_.empty() || !stack_.back().takes_elements) return;
      Frame& array = stack_.back();
      auto& items = array.value->template get_ref<typename BasicJson::array_t&>();
      // The count was raised when the element was placed, so its index is one less. The callback
      // may move the value out, as the element is dropped right after.
      options_.take_element(array.count - 1, items.back());
      items.pop_back();
    }
  }

  // Returning false from an event makes the parser stop, and the message is then picked up by
  // parse_strict.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  BasicJson* place(BasicJson&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = stack_.back();
    ++parent.count;
    if (parent.value->is_array()) {
      auto& items = parent.value->template get_ref<typename BasicJson::array_t&>();
      // Growth may move the earlier elements, but those are complete and no open frame points at
      // them.
      items.push_back(std::move(value));
      return &items.back();
    }
    BasicJson& slot = parent.slot->second;
    slot = std::move(value);
    return &slot;
  }

  // A scalar is complete as soon as it is placed, so it can be handed over at once; a container
  // waits for its closing event.
  template <class T>
  bool put(T&& value) {
    place(BasicJson(std::forward<T>(value)));
    hand_over_element();
    return true;
  }

  BasicJson& root_;
  const StrictJsonOptions& options_;
  std::vector<Frame> stack_;
  std::vector<JsonPathStep> path_;
  std::string error_;
};

// Both readers share this. The builder keeps references to the root and the options, which outlive
// it here, and a partly built root is never returned.
template <class BasicJson>
Result<BasicJson> parse_strict(std::string_view text, const StrictJsonOptions& options) {
  if (options.reject_bom && text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(AppError::json("expected value at line 1 column 1"));
  }
  BasicJson root;
  StrictDomBuilder<BasicJson> builder(root, options);
  bool ok = false;
  try {
    // The last argument makes anything but white space after the value an error.
    ok = BasicJson::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(AppError::json(ex.what()));
  }
  if (!ok) {
    return std::unexpected(AppError::json(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return root;
}

template <class BasicJson>
Result<std::string> dump_any(const BasicJson& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& ex) {
    return std::unexpected(AppError::json(ex.what()));
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  return parse_strict<Json>(text, options);
}

Result<OrderedJson> parse_ordered_json_strict(std::string_view text,
                                              const StrictJsonOptions& options) {
  return parse_strict<OrderedJson>(text, options);
}

// A value that is no object has no map and so counts as having no repeats.
bool JsonRepeatedKeys::contains(const Json& object, const std::string& key) const {
  const auto* map = object.get_ptr<const Json::object_t*>();
  return map != nullptr && marks.contains({map, key});
}

Result<std::string> dump_json(const Json& value, int indent) { return dump_any(value, indent); }
Result<std::string> dump_json(const OrderedJson& value, int indent) {
  return dump_any(value, indent);
}

std::string json_string_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string invalid_json_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// An empty result means success; on a wrong type the message is returned and out keeps its old
// value.
std::optional<std::string> read_json_flag(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_json_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The parser stores 5 as unsigned and -5 as signed, so both cases are needed to name integers.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The JSON writer keeps the fraction of a whole number, so 1.0 is shown as 1.0 and not as 1.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The result is a narrower view of the same bytes, so it must not outlive the text.
std::string_view skip_utf8_boms(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace velkaro

#include "json/json_io.h"

#include <vector>

#include <fmt/format.h>

namespace velkaro {
namespace {

// Builds the DOM like nlohmann's own parser, but refuses repeated keys and deep nesting.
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

  bool null() { return put(BasicJson(nullptr)); }
  bool boolean(bool v) { return put(BasicJson(v)); }
  bool number_integer(number_integer_t v) { return put(BasicJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(BasicJson(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(BasicJson(v)); }
  bool string(string_t& v) { return put(BasicJson(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = stack_.back();
    if (options_.reject_duplicate_keys && !frame.repeats_allowed && frame.value->contains(k)) {
      return fail(fmt::format("duplicate key {}",
                              BasicJson(k).dump(-1, ' ', false, BasicJson::error_handler_t::replace)));
    }
    frame.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    BasicJson* value;
    bool repeats_allowed;
    string_t key;
    std::size_t count = 0;
  };

  bool open(nlohmann::json::value_t type) {
    if (static_cast<int>(stack_.size()) >= options_.max_depth) return fail("recursion limit exceeded");
    if (!stack_.empty()) {
      const Frame& parent = stack_.back();
      bool in_array = parent.value->is_array();
      path_.push_back({in_array, in_array ? std::string() : parent.key, parent.count});
    }
    bool repeats = type == nlohmann::json::value_t::object && options_.repeats_allowed_at &&
                   options_.repeats_allowed_at(path_);
    BasicJson* value = place(BasicJson(type));
    stack_.push_back({value, repeats, {}, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (!path_.empty() && path_.size() >= stack_.size()) path_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  BasicJson* place(BasicJson value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& parent = stack_.back();
    ++parent.count;
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    auto& slot = (*parent.value)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  bool put(BasicJson value) {
    place(std::move(value));
    return true;
  }

  BasicJson& root_;
  const StrictJsonOptions& options_;
  std::vector<Frame> stack_;
  std::vector<JsonPathStep> path_;
  std::string error_;
};

template <class BasicJson>
Result<BasicJson> parse_strict(std::string_view text, const StrictJsonOptions& options) {
  if (options.reject_bom && text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(AppError::json("expected value at line 1 column 1"));
  }
  BasicJson root;
  StrictDomBuilder<BasicJson> builder(root, options);
  bool ok = false;
  try {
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

Result<std::string> dump_json(const Json& value, int indent) { return dump_any(value, indent); }
Result<std::string> dump_json(const OrderedJson& value, int indent) {
  return dump_any(value, indent);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string_view skip_utf8_boms(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace velkaro

/*
 * Reads and writes the JSON of the set library. Input goes through the strict parser into a
 * document, whose values the typed readers then check one at a time, naming the JSON pointer of
 * whatever does not fit. Output comes from a recursive writer with its own layout and number
 * format. Failures come back as Json errors, and exceptions thrown while writing are turned into
 * them too.
 */
#include "sets/set_json.h"

#include <cmath>

#include <fmt/format.h>

namespace velkaro::sets {
namespace {

std::string where(const JsonPointer& at) {
  std::string text = at.to_string();
  // The root's pointer is the empty string, which would leave a message ending in a bare "at".
  return text.empty() ? "at the top" : fmt::format("at {}", text);
}

AppError type_error(const Json& value, std::string_view expected, const JsonPointer& at) {
  return AppError::json(
      fmt::format("invalid type: {}, expected {} {}", describe_json_value(value), expected, where(at)));
}

void write_value(std::string& out, const OrderedJson& value, std::size_t level) {
  // Members sit one step deeper than their closing bracket: at level 1 they get four spaces and
  // the bracket two.
  const std::string inner((level + 1) * 2, ' ');
  const std::string outer(level * 2, ' ');
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        // Dumping the key as a JSON string adds the quotes and the escapes.
        out += OrderedJson(key).dump();
        out += ": ";
        write_value(out, member, level + 1);
      }
      out += "\n" + outer + "}";
      return;
    }
    case OrderedJson::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        write_value(out, element, level + 1);
      }
      out += "\n" + outer + "]";
      return;
    }
    // Doubles skip dump() so that they follow the format of format_json_double; integers, strings,
    // booleans and null take the default branch.
    case OrderedJson::value_t::number_float: out += format_json_double(value.get<double>()); return;
    default: out += value.dump(); return;
  }
}

}  // namespace

std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Without a precision, fmt gives the shortest digits that read back as the same double.
  std::string text = fmt::format("{}", value);
  auto e = text.find('e');
  if (e == std::string::npos) {
    // A whole number gets ".0", so 3 is written as 3.0 and keeps its floating-point type when read
    // again.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1e-07" and "1e+16" become "1e-7" and "1e16".
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // Leading zeros go, but the last digit stays: "07" becomes "7", and "00" would become "0"
  // instead of nothing.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + sign + exponent;
}

Result<std::string> write_pretty_json(const OrderedJson& value) {
  std::string out;
  try {
    write_value(out, value, 0);
  } catch (const std::exception& ex) {
    return std::unexpected(AppError::json(ex.what()));
  }
  return out;
}

Result<SetJsonDocument> parse_set_json(std::string_view text) {
  // Callers remove the one byte-order mark allowed; the strict reader refuses another.
  SetJsonDocument document;
  // The repeated keys are noted during parsing, since the finished value cannot show them;
  // read_fields passes them on to the record reader.
  auto value = parse_json_strict(text, {.note_repeated_keys = &document.repeats});
  if (!value) return std::unexpected(value.error());
  // Moved, not copied, because the notes in repeats refer to the objects of this very value.
  document.value = std::move(*value);
  return document;
}

AppError record_error(const RecordFault& fault, const JsonPointer& at) {
  static constexpr RecordWords kWords{
      .not_a_record = "invalid type: {value}, expected a map or a sequence {at}",
      .too_long = "invalid length {length}, expected at most {fields} values {at}",
      .missing = "missing field `{key}` {at}",
      .repeated = "duplicate field `{key}` {at}",
  };
  return AppError::json(record_fault_text(fault, kWords, where(at)));
}

Result<std::string> read_text(const Json& value, const JsonPointer& at) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string", at));
  return value.get<std::string>();
}

Result<double> read_number(const Json& value, const JsonPointer& at) {
  // Integers are accepted as well and converted to double.
  if (!value.is_number()) return std::unexpected(type_error(value, "f64", at));
  return value.get<double>();
}

Result<std::uint32_t> read_u32(const Json& value, const JsonPointer& at) {
  // Only integers count: 1.0 is a fraction by its JSON type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  // A zero may carry the signed integer type, as "-0" does when parsed; other signed values fall
  // through to the error.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) return 0u;
  // A number of the wrong kind or range, such as -1 or 1.5, is an invalid value; anything else is
  // an invalid type.
  if (value.is_number()) {
    return std::unexpected(AppError::json(
        fmt::format("invalid value: {}, expected u32 {}", describe_json_value(value), where(at))));
  }
  return std::unexpected(type_error(value, "u32", at));
}

Result<const Json*> read_list(const Json& value, const JsonPointer& at) {
  if (!value.is_array()) return std::unexpected(type_error(value, "a sequence", at));
  // Points into the caller's document, so the result must not outlive it.
  return &value;
}

Result<std::vector<std::string>> read_text_list(const Json& value, const JsonPointer& at) {
  auto list = read_list(value, at);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index is added to the pointer, so a bad third element of /components is reported at
    // /components/2. The first bad element ends the reading and no partial list is returned.
    auto text = read_text(value[i], at / i);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. The lead bytes below narrow them to shut out overlong forms
    // (E0 80, F0 80) and values above U+10FFFF (F4 90).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0 and C1, which could only begin overlong forms, and F5 and
      // above.
      return i;
    }
    // Must come before the next bytes are read. A sequence cut off by the end is reported at its
    // lead byte: for "A" followed by E2 82 the result is 1.
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    // Later bytes have the full continuation range, whatever the lead byte was.
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::nullopt;
}

std::string invalid_utf8_text(std::size_t offset) {
  return fmt::format("invalid utf-8 sequence from index {}", offset);
}

}  // namespace velkaro::sets

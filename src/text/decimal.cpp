/*
 * Accepts only the exact spelling of a 64-bit number: "0" passes, while "", "007", "+7" and values
 * past 64 bits give nullopt.
 */
#include "text/decimal.h"

#include <charconv>

namespace velkaro {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velkaro

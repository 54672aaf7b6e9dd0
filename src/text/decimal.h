// Numbers written in decimal in names and keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkaro {

// The number whose decimal form is exactly the text: digits only, no sign, no leading zero.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace velkaro

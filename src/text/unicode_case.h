// Unicode lowercasing (the full mapping, final sigma included).
#pragma once

#include <string>
#include <string_view>

namespace velkaro {

// Invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace velkaro

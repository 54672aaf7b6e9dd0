// The rule for names the user gives to sets and profiles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkaro {

// Runs of white space (Unicode) become one space, the first `max_chars` characters
// (Unicode scalar values) are kept and a space the cut leaves at the end is dropped.
// Empty when the text holds nothing else.
std::string normalize_name_text(std::string_view text, std::size_t max_chars);

}  // namespace velkaro

// The rule for names the user gives to sets and profiles, and how their ids are made.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velkaro {

// Runs of white space (Unicode) become one space, the first `max_chars` characters
// (Unicode scalar values) are kept and a space the cut leaves at the end is dropped.
// Empty when the text holds nothing else.
std::string normalize_name_text(std::string_view text, std::size_t max_chars);

// Lower-case hex of the bytes, two digits each.
std::string hex_id(std::span<const unsigned char> bytes);
// Fills the buffer from the system's cryptographic random source.
void system_random_bytes(std::span<unsigned char> out);

}  // namespace velkaro

// Text helpers: UTF-8 checking and repair, UTF-16, the WHATWG decode, white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, as the WHATWG UTF-8 decoder does.
std::string utf8_lossy(std::string_view bytes);
// Decodes UTF-8 (lossy) into code points.
std::u32string utf8_to_code_points(std::string_view bytes);
std::string code_points_to_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);
// UTF-8 (lossy) to UTF-16 code units.
std::u16string utf8_to_utf16(std::string_view bytes);
// UTF-16 code units (lone surrogates replaced) to UTF-8.
std::string utf16_to_utf8(std::u16string_view units);
// The code units laid out low byte first, without a byte-order mark.
std::string utf16le_bytes(std::u16string_view units);

// The "decode" algorithm of the WHATWG Encoding Standard: a byte-order mark picks
// UTF-8, UTF-16LE or UTF-16BE (and is dropped); otherwise UTF-8; malformed input replaced.
std::string whatwg_decode(std::string_view bytes);

// Unicode White_Space.
bool is_unicode_white_space(char32_t cp);
std::string trim_white_space(std::string_view text);
bool is_blank(std::string_view text);
std::size_t code_point_count(std::string_view text);

bool is_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace velkaro

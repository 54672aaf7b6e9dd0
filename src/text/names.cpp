/*
 * Cleans names as code points rather than bytes, so the length cut never splits a character, and
 * supplies random bytes and hex text.
 */
#include "text/names.h"

#include <sodium.h>

#include "text/utf8.h"

namespace velkaro {

std::string normalize_name_text(std::string_view text, std::size_t max_chars) {
  std::u32string collapsed;
  bool in_word = false;
  for (char32_t cp : utf8_to_code_points(text)) {
    if (is_unicode_white_space(cp)) {
      in_word = false;
      continue;
    }
    // The space is written only once a next word begins, so white space at either end leaves
    // nothing: "  a \t b " gives "a b".
    if (!in_word && !collapsed.empty()) collapsed.push_back(U' ');
    collapsed.push_back(cp);
    in_word = true;
  }
  if (collapsed.size() > max_chars) collapsed.resize(max_chars);
  while (!collapsed.empty() && collapsed.back() == U' ') collapsed.pop_back();
  return code_points_to_utf8(collapsed);
}

std::string hex_id(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

void system_random_bytes(std::span<unsigned char> out) {
  // The static runs sodium_init once, on the first call, before bytes are drawn.
  static const int ready = sodium_init();
  (void)ready;
  randombytes_buf(out.data(), out.size());
}

}  // namespace velkaro

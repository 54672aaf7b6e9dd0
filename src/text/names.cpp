#include "text/names.h"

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
    if (!in_word && !collapsed.empty()) collapsed.push_back(U' ');
    collapsed.push_back(cp);
    in_word = true;
  }
  if (collapsed.size() > max_chars) collapsed.resize(max_chars);
  while (!collapsed.empty() && collapsed.back() == U' ') collapsed.pop_back();
  return code_points_to_utf8(collapsed);
}

}  // namespace velkaro

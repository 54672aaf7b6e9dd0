/*
 * Compares archive entries with owned paths, and prepares rule patterns for a quick literal test.
 * An entry that is ASCII over the compared length is folded during comparison, without allocating;
 * any other is lowercased whole first. Only the entry is folded, so owned paths must already be
 * lowercase.
 */
#include "conflicts/name_match.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {

namespace {

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.starts_with(p); });
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t word_at(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Eight ASCII bytes with A to Z lowercased: below 0x80, adding to a byte never carries.
std::uint64_t fold_word(std::uint64_t word) {
  // The high bit survives only for 0x41 to 0x5a: 'A' + 0x3f gives 0x80, while '[' + 0x25 also
  // gives 0x80 and is masked out. Shifted right by two, 0x80 becomes 0x20, the lowercase bit.
  std::uint64_t upper = (word + 0x3f3f3f3f3f3f3f3full) & ~(word + 0x2525252525252525ull) & kHighBits;
  return word | (upper >> 2);
}

// The text's bytes that the prefix covers are ASCII.
bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (lower_prefix.size() > text.size()) return false;
  std::size_t i = 0;
  // An 11-byte prefix takes one word, then three single bytes, so no load passes either end.
  for (; i + 8 <= lower_prefix.size(); i += 8) {
    if (fold_word(word_at(text.data() + i)) != word_at(lower_prefix.data() + i)) return false;
  }
  for (; i < lower_prefix.size(); ++i) {
    if (fold(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool overrides_owned(std::string_view entry, const std::vector<std::string>& owned, std::size_t compared) {
  if (!is_ascii(entry.substr(0, compared))) {
    std::string lower = unicode_lower(entry);
    std::string_view test = lower;
    if (test.starts_with("res/")) test.remove_prefix(4);
    return starts_with_any(test, owned);
  }
  if (starts_with_folded(entry, "res/")) entry.remove_prefix(4);
  return std::any_of(owned.begin(), owned.end(), [&](const std::string& p) { return starts_with_folded(entry, p); });
}

RulePattern::RulePattern(std::string_view pattern) : glob_(pattern) {
  std::size_t start = pattern.find_first_not_of('*');
  // An empty or all-star pattern keeps an empty, unanchored run, which every text holds, so the
  // glob alone decides.
  if (start == std::string_view::npos) return;
  anchored_ = start == 0;
  for (std::size_t i = start; i < pattern.size() && is_plain(pattern[i]); ++i) run_.push_back(fold(pattern[i]));
}

}  // namespace velkaro

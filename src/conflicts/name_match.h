// The scan's fast name tests: an archive entry against the owned paths, a file name or
// package id against a rule's patterns. Private to conflicts/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/glob.h"

namespace velkaro {

// The entry, lowercased and without a leading "res/", starts with one of the owned paths.
// Lowercasing keeps the ASCII characters before the first other one as their ASCII
// folding, so an entry whose first `compared` bytes (the longest owned path and "res/")
// are ASCII is compared in place.
bool overrides_owned(std::string_view entry, const std::vector<std::string>& owned, std::size_t compared);

// A rule's pattern with the plain characters that every name it matches holds in a row:
// its first run of characters that are no wildcard, class or separator (ASCII only),
// which such a name starts with when no "*" comes before. Looking for them costs less
// than matching the pattern, and most names lack them.
class RulePattern {
 public:
  explicit RulePattern(std::string_view pattern);

  // The text is lowercased, as the names and ids of the report are: the run is looked for
  // as it is.
  bool matches(std::string_view lower_text) const { return holds_run(lower_text) && glob_.matches(lower_text); }

 private:
  static bool is_plain(char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '*' && c != '?' && c != '[' && c != '/' && c != '\\';
  }

  bool holds_run(std::string_view lower_text) const {
    return anchored_ ? lower_text.starts_with(run_) : lower_text.find(run_) != std::string_view::npos;
  }

  GlobPattern glob_;
  std::string run_;
  bool anchored_ = false;
};

}  // namespace velkaro

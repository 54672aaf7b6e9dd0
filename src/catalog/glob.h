// Shell-style wildcards for package file names.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velkaro {

// "?" one character, "*" any run, "[a-z]" / "[!a-z]" classes, "**" as a whole segment.
// ASCII letters match without regard to case, "/" and "\" match each other and the
// wildcards also match them. A pattern that does not compile matches nothing.
//
// Compiled once, a pattern can be matched against many names: callers that test every
// file of a folder keep the compiled form instead of calling glob_match per name.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  bool valid() const { return valid_; }
  bool matches(std::string_view text) const;

 private:
  enum class Kind : std::uint8_t { Char, Separator, AnyChar, AnySequence, AnyDirectories, Class };
  struct Token {
    Kind kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

  template <class Char>
  bool match_text(const Char* text, std::size_t size) const;

  std::vector<Token> tokens_;
  bool valid_ = false;
  // Without "**/" a star can be matched greedily with one backtrack point.
  bool has_directories_ = false;
};

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velkaro

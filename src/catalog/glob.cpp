#include "catalog/glob.h"

#include <optional>
#include <string>

#include "text/utf8.h"

namespace velkaro {
namespace {

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

char32_t ascii_fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) {
  const std::u32string p = utf8_to_code_points(pattern);
  auto single = [&](Kind kind, char32_t c = 0) { tokens_.push_back(Token{kind, c, false, {}}); };
  std::size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == U'?') {
      single(Kind::AnyChar);
      ++i;
    } else if (c == U'*') {
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == U'*') ++run;
      if (run == 1) {
        single(Kind::AnySequence);
        i += 1;
        continue;
      }
      // "**" only as a whole path segment.
      bool starts_segment = i == 0 || is_separator(p[i - 1]);
      std::size_t after = i + run;
      // Three or more stars, or a "**" that shares its segment with other text as in "a**", make
      // the whole pattern invalid.
      if (run > 2 || !starts_segment || (after < p.size() && !is_separator(p[after]))) return;
      if (after < p.size()) {
        single(Kind::AnyDirectories);
        has_directories_ = true;
        i = after + 1;  // the separator belongs to the segment
      } else {
        // A "**" at the end needs no token of its own, because a single star already crosses
        // separators.
        single(Kind::AnySequence);
        i = after;
      }
    } else if (c == U'[') {
      Token token{Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        token.negated = true;
        ++j;
      }
      // A "]" right after the opening is a member, not the end.
      std::size_t close = std::u32string::npos;
      // The search starts one past the first member: in "[]a]" the members are "]" and "a", while
      // "[]" has no end and is invalid.
      for (std::size_t k = j + 1; k < p.size(); ++k) {
        if (p[k] == U']') {
          close = k;
          break;
        }
      }
      if (j >= p.size() || close == std::u32string::npos) return;
      for (std::size_t k = j; k < close;) {
        // A "-" makes a range only with a member on both sides before the close, so "[a-]" holds
        // the two members "a" and "-".
        if (k + 2 < close && p[k + 1] == U'-') {
          token.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          token.ranges.emplace_back(p[k], p[k]);
          k += 1;
        }
      }
      tokens_.push_back(std::move(token));
      i = close + 1;
    } else if (is_separator(c)) {
      single(Kind::Separator);
      ++i;
    } else {
      single(Kind::Char, ascii_fold(c));
      ++i;
    }
  }
  valid_ = true;
}

namespace {

// A template because Token is private to GlobPattern and a free function could not name it.
template <class Token>
bool class_matches(const Token& token, char32_t c) {
  auto in = [&](char32_t x) {
    for (const auto& [lo, hi] : token.ranges) {
      if (x >= lo && x <= hi) return true;
    }
    return false;
  };
  // Ranges are stored as written, so an ASCII letter is tried in both cases. Negation comes last,
  // which makes "[!a]" refuse "A" too.
  bool hit = in(c);
  if (!hit && c < 128) {
    char32_t lower = ascii_fold(c);
    char32_t upper = (c >= U'a' && c <= U'z') ? c - 32 : c;
    hit = in(lower) || in(upper);
  }
  return hit != token.negated;
}

}  // namespace

template <class Char>
bool GlobPattern::match_text(const Char* t, std::size_t n) const {
  auto single_matches = [](const Token& token, char32_t c) {
    switch (token.kind) {
      case Kind::Char: return token.ch == ascii_fold(c);
      case Kind::Separator: return is_separator(c);
      case Kind::AnyChar: return true;
      case Kind::Class: return class_matches(token, c);
      default: return false;
    }
  };
  const std::size_t m = tokens_.size();

  if (!has_directories_) {
    // Greedy: on a mismatch, let the last "*" take one more character and go on from there.
    std::size_t ti = 0, pi = 0;
    // star == m means that no star has been passed yet, so a mismatch is final.
    std::size_t star = m, star_text = 0;
    while (ti < n) {
      if (pi < m && tokens_[pi].kind == Kind::AnySequence) {
        star = pi++;
        star_text = ti;
      } else if (pi < m && single_matches(tokens_[pi], static_cast<char32_t>(t[ti]))) {
        ++pi;
        ++ti;
      } else if (star != m) {
        // Retrying the last star is enough, since the earlier ones already took the shortest text
        // that works. With "*ab" on "aab", "b" fails at the second "a"; the star then takes the
        // first "a" and "ab" matches the rest.
        pi = star + 1;
        ti = ++star_text;
      } else {
        return false;
      }
    }
    while (pi < m && tokens_[pi].kind == Kind::AnySequence) ++pi;
    return pi == m;
  }

  // reach[i]: the tokens so far can consume exactly the first i characters.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  // Before any token, only the empty prefix is consumed.
  reach[0] = 1;
  for (const Token& token : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    switch (token.kind) {
      case Kind::AnySequence: {
        bool any = false;
        for (std::size_t i = 0; i <= n; ++i) {
          any = any || reach[i];
          // A star may stop anywhere from the first reachable position on.
          next[i] = any;
        }
        break;
      }
      case Kind::AnyDirectories: {
        // Nothing, or any run that ends with a separator.
        bool any = false;
        for (std::size_t i = 0; i <= n; ++i) {
          if (reach[i]) next[i] = 1;
          if (i > 0 && any && is_separator(static_cast<char32_t>(t[i - 1]))) next[i] = 1;
          any = any || reach[i];
        }
        break;
      }
      default:
        for (std::size_t i = 0; i < n; ++i) {
          if (reach[i] && single_matches(token, static_cast<char32_t>(t[i]))) next[i + 1] = 1;
        }
        break;
    }
    // The old row becomes scratch space, cleared when the next token starts.
    reach.swap(next);
  }
  return reach[n] != 0;
}

bool GlobPattern::matches(std::string_view text) const {
  if (!valid_) return false;
  // ASCII text is its own code points; anything else is decoded (invalid bytes replaced).
  if (is_ascii(text)) return match_text(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::u32string t = utf8_to_code_points(text);
  // Decoding first lets "?" and classes consume a whole code point, not one byte of it.
  return match_text(t.data(), t.size());
}

bool glob_match(std::string_view pattern, std::string_view text) { return GlobPattern(pattern).matches(text); }

}  // namespace velkaro

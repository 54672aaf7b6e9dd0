#include "catalog/glob.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/utf8.h"

namespace velkaro {
namespace {

enum class TokenKind { Char, Separator, AnyChar, AnySequence, AnyDirectories, Class };

struct Token {
  explicit Token(TokenKind k, char32_t c = 0) : kind(k), ch(c) {}
  TokenKind kind;
  char32_t ch;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

char32_t ascii_fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

std::optional<std::vector<Token>> compile(const std::u32string& p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == U'?') {
      tokens.emplace_back(TokenKind::AnyChar);
      ++i;
    } else if (c == U'*') {
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == U'*') ++run;
      if (run == 1) {
        tokens.emplace_back(TokenKind::AnySequence);
        i += 1;
        continue;
      }
      // "**" only as a whole path segment.
      bool starts_segment = i == 0 || is_separator(p[i - 1]);
      std::size_t after = i + run;
      if (run > 2 || !starts_segment || (after < p.size() && !is_separator(p[after]))) return std::nullopt;
      if (after < p.size()) {
        tokens.emplace_back(TokenKind::AnyDirectories);
        i = after + 1;  // the separator belongs to the segment
      } else {
        tokens.emplace_back(TokenKind::AnySequence);
        i = after;
      }
    } else if (c == U'[') {
      Token token(TokenKind::Class);
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        token.negated = true;
        ++j;
      }
      // A "]" right after the opening is a member, not the end.
      std::size_t close = std::u32string::npos;
      for (std::size_t k = j + 1; k < p.size(); ++k) {
        if (p[k] == U']') {
          close = k;
          break;
        }
      }
      if (j >= p.size() || close == std::u32string::npos) return std::nullopt;
      for (std::size_t k = j; k < close;) {
        if (k + 2 < close && p[k + 1] == U'-') {
          token.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          token.ranges.emplace_back(p[k], p[k]);
          k += 1;
        }
      }
      tokens.push_back(std::move(token));
      i = close + 1;
    } else if (is_separator(c)) {
      tokens.emplace_back(TokenKind::Separator);
      ++i;
    } else {
      tokens.emplace_back(TokenKind::Char, c);
      ++i;
    }
  }
  return tokens;
}

bool class_matches(const Token& token, char32_t c) {
  auto in = [&](char32_t x) {
    for (const auto& [lo, hi] : token.ranges) {
      if (x >= lo && x <= hi) return true;
    }
    return false;
  };
  bool hit = in(c);
  if (!hit && c < 128) {
    char32_t lower = ascii_fold(c);
    char32_t upper = (c >= U'a' && c <= U'z') ? c - 32 : c;
    hit = in(lower) || in(upper);
  }
  return hit != token.negated;
}

bool single_matches(const Token& token, char32_t c) {
  switch (token.kind) {
    case TokenKind::Char: return ascii_fold(token.ch) == ascii_fold(c);
    case TokenKind::Separator: return is_separator(c);
    case TokenKind::AnyChar: return true;
    case TokenKind::Class: return class_matches(token, c);
    default: return false;
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  auto tokens = compile(utf8_to_code_points(pattern));
  if (!tokens) return false;
  std::u32string t = utf8_to_code_points(text);
  const std::size_t n = t.size();
  // reach[i]: the tokens so far can consume exactly the first i characters.
  std::vector<char> reach(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : *tokens) {
    std::vector<char> next(n + 1, 0);
    switch (token.kind) {
      case TokenKind::AnySequence: {
        bool any = false;
        for (std::size_t i = 0; i <= n; ++i) {
          any = any || reach[i];
          next[i] = any;
        }
        break;
      }
      case TokenKind::AnyDirectories: {
        // Nothing, or any run that ends with a separator.
        bool any = false;
        for (std::size_t i = 0; i <= n; ++i) {
          if (reach[i]) next[i] = 1;
          if (i > 0 && any && is_separator(t[i - 1])) next[i] = 1;
          any = any || reach[i];
        }
        break;
      }
      default:
        for (std::size_t i = 0; i < n; ++i) {
          if (reach[i] && single_matches(token, t[i])) next[i + 1] = 1;
        }
        break;
    }
    reach = std::move(next);
  }
  return reach[n] != 0;
}

}  // namespace velkaro

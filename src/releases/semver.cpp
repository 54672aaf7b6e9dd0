/*
 * Parses strict semantic versions and orders them. parse_semver cuts the text from the right,
 * build metadata first and pre-release next, until the three numbers remain. compare_semver ranks
 * by those numbers and the pre-release, and compare_semver_with_build consults the build only on a
 * tie; both leave identifier lists to compare_identifiers.
 */
#include "releases/semver.h"

#include <charconv>
#include <vector>

namespace velkaro {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// None for "01", while "0" itself is fine, and none for a number beyond 64 bits, which from_chars
// reports as out of range.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2" and the callers can reject it. The views
// point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool valid_identifiers(std::string_view s) {
  for (auto part : split_dots(s)) {
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

int compare_numbers(std::string_view a, std::string_view b) {
  // Digits only, so the longer one (after leading zeros, which build identifiers may
  // have) is the larger; this never overflows.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  // "007" against "12" becomes "7" against "12", and the shorter one is smaller. With equal
  // lengths, text order is number order.
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// Identifier lists as both pre-release and build metadata order them.
int compare_identifiers(std::string_view a, std::string_view b) {
  auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
    if (na && nb) {
      if (int c = compare_numbers(pa[i], pb[i]); c != 0) return c;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters or hyphens: "alpha.1" comes before
      // "alpha.beta".
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is cut first because build metadata may hold hyphens: "1.0.0+a-b" has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    // Numeric pre-release identifiers follow the rules of numeric_part, so "1.0.0-01" is refused,
    // while "1.0.0+01" passes because builds skip this check.
    for (auto part : split_dots(v.pre)) {
      if (all_digits(part) && !numeric_part(part)) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto a = numeric_part(parts[0]), b = numeric_part(parts[1]), c = numeric_part(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // An empty pre-release is the higher one: "1.0.0-rc" comes before "1.0.0".
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  return compare_identifiers(a.pre, b.pre);
}

int compare_semver_with_build(const SemVer& a, const SemVer& b) {
  if (int c = compare_semver(a, b); c != 0) return c;
  // The reverse of the pre-release rule: "1.0.0" comes before "1.0.0+1".
  if (a.build.empty() || b.build.empty()) {
    if (a.build.empty() && b.build.empty()) return 0;
    return a.build.empty() ? -1 : 1;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace velkaro

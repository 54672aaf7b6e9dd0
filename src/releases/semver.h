// Semantic versions (SemVer 2.0.0, strict): parsing, precedence and the full order with
// build metadata. The manager's own update and the mod pack's releases share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::string pre;
  // Dot-separated build identifiers; empty without build metadata.
  std::string build;
};

// major.minor.patch without leading zeros, with optional "-pre" and "+build"; none for
// anything else.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: major, minor, patch, then pre-release; build metadata ignored. <0, 0 or >0.
int compare_semver(const SemVer& a, const SemVer& b);
// Precedence, then build metadata: none below some, else identifier by identifier
// (numeric ones by value and below alphanumeric ones), a prefix first.
int compare_semver_with_build(const SemVer& a, const SemVer& b);

}  // namespace velkaro

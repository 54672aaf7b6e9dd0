// Release records as the release service sends them, and their strict reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "error/app_error.h"

namespace velkaro {

enum class ReleaseStatus : std::uint8_t { Compatible = 0, Waiting = 1 };

struct ReleasePackage {
  std::string id;
  std::string file;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// A release package with its complete downloaded file.
struct DownloadedPackage {
  ReleasePackage package;
  std::string bytes;
};

struct ReleaseCatalog {
  std::string url;
  std::string sha256;
};

// Texts stay exactly as received.
struct Release {
  std::string version;
  std::string published_at;
  std::vector<std::string> games;
  std::optional<Localized> notes;
  std::optional<ReleaseCatalog> catalog;
  std::vector<ReleasePackage> packages;
  std::optional<std::string> signature;
};

struct LatestRelease {
  std::string game;
  ReleaseStatus status = ReleaseStatus::Compatible;
  std::optional<Release> release;
};

// "compatible" / "waiting".
std::string_view release_status_name(ReleaseStatus status);

// One JSON document with only JSON white space around it; no byte-order mark, no
// repeated key. Records may be objects (unknown members skipped) or arrays of their
// values in field order. The error is the JSON reader's text.
Result<LatestRelease> parse_latest_release(std::string_view text);

}  // namespace velkaro

// The release service's answer to "which release serves this game version".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "releases/release.h"
#include "releases/release_endpoint.h"

namespace velkaro {

inline constexpr std::chrono::seconds kReleaseRequestLimit{30};
// A release record with its notes, catalog reference and signature takes a few KiB; this
// leaves room for thousands of packages and keeps an endless reply out of memory.
inline constexpr std::uint64_t kMaxReleaseReplyBytes = std::uint64_t{1} << 20;

// GET <api_url>/modpack/releases/latest?game=<version> with the service's client and a 30-second
// limit for the whole request. Transport failures, 400 to 599, replies longer than
// kMaxReleaseReplyBytes and unreadable replies are Http errors; a release in the reply
// must pass verify_release_signature with the service's key. Nothing is cached.
Result<LatestRelease> fetch_latest_release(const ReleaseEndpoint& service, std::string_view game_version);

}  // namespace velkaro

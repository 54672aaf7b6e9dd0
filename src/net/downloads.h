// Size-limited downloads held in memory: release files and other authors' files, and
// replies read with a cap of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "net/http_client.h"
#include "releases/release.h"

namespace velkaro {

struct Manager;

inline constexpr std::uint64_t kMaxPackageBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kMaxCatalogBytes = 16'777'216;   // 16 MiB
inline constexpr std::uint64_t kMaxLicenceBytes = 262'144;      // 256 KiB

// A release package with its complete downloaded file.
struct DownloadedPackage {
  ReleasePackage package;
  std::string bytes;
};

// A GET of the URL with the client's redirect policy. The limit is the smaller of the
// expected size and the maximum; an announced length above it, a body that grows past
// it, or a total other than the expected size fails with ChecksumMismatch
// "unexpected size of {}" (the URL), before the buffer passes the limit.
Result<std::string> download_bytes(const HttpClient& client, std::string_view url,
                                   std::optional<std::uint64_t> expected, std::uint64_t maximum);

// One GET whose body is collected up to `max_body` bytes, for replies that announce no
// size of their own: an announced length above it, or a body that grows past it, stops
// the transfer and fails as Http, so a server can never make the body outgrow memory.
// The body of a final status 400 to 599 is not read: that response comes back without
// it, for the caller's status error. The request's own on_length and on_chunk are unused.
Result<HttpResponse> get_bounded(const HttpClient& client, HttpRequest request, std::uint64_t max_body);

// download_bytes with release_http, for URLs under the service address or on its domain;
// any other URL fails with UntrustedHost "refusing a download from {}" and no request.
Result<std::string> download_release_file(const Manager& manager, std::string_view url,
                                          std::optional<std::uint64_t> expected, std::uint64_t maximum);

// The first package with exactly this id.
const ReleasePackage* find_release_package(const std::vector<ReleasePackage>& packages, std::string_view id);

// The selected packages in the release's order, one after another, each of its exact
// size and digest; the first failure drops everything downloaded so far.
Result<std::vector<DownloadedPackage>> download_packages(const Manager& manager, const Release& release,
                                                         const std::set<std::string>& selected);

}  // namespace velkaro

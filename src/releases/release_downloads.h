// The files a release names, downloaded into memory from the release service's side.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "releases/release.h"
#include "releases/release_endpoint.h"

namespace velkaro {

inline constexpr std::uint64_t kMaxPackageBytes = 268'435'456;  // 256 MiB
inline constexpr std::uint64_t kMaxCatalogBytes = 16'777'216;   // 16 MiB

// download_bytes with the service's client, for URLs under the service address or on its
// domain; any other URL fails with UntrustedHost "refusing a download from {}" and no request.
Result<std::string> download_release_file(const ReleaseEndpoint& service, std::string_view url,
                                          std::optional<std::uint64_t> expected, std::uint64_t maximum);

// The first package with exactly this id.
const ReleasePackage* find_release_package(const std::vector<ReleasePackage>& packages, std::string_view id);

// The selected packages in the release's order, one after another, each of its exact
// size and digest; the first failure drops everything downloaded so far.
Result<std::vector<DownloadedPackage>> download_packages(const ReleaseEndpoint& service, const Release& release,
                                                         const std::set<std::string>& selected);

}  // namespace velkaro

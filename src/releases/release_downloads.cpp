/*
 * Downloads files named by a release into memory. download_packages sends each selected package
 * through download_release_file, which checks the address before any request, and keeps the bytes
 * only once their SHA-256 matches.
 */
#include "releases/release_downloads.h"

#include <fmt/format.h>

#include "digest/checksum.h"
#include "net/downloads.h"
#include "net/trusted_locations.h"
#include "text/utf8.h"

namespace velkaro {

Result<std::string> download_release_file(const ReleaseEndpoint& service, std::string_view url,
                                          std::optional<std::uint64_t> expected, std::uint64_t maximum) {
  if (!is_allowed_redirect(url, service.api_url)) {
    return std::unexpected(
        new_coded_error(ErrorCode::UntrustedHost, fmt::format("refusing a download from {}", utf8_lossy(url))));
  }
  return download_bytes(service.http, url, expected, maximum);
}

// The pointer leads into the caller's vector and lasts only as long as that element stays in
// place; nullptr means no such id.
const ReleasePackage* find_release_package(const std::vector<ReleasePackage>& packages, std::string_view id) {
  for (const auto& p : packages) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Result<std::vector<DownloadedPackage>> download_packages(const ReleaseEndpoint& service, const Release& release,
                                                         const std::set<std::string>& selected) {
  std::vector<DownloadedPackage> out;
  for (const auto& package : release.packages) {
    // A selected id that the release lacks is no error, so the result can be shorter than the
    // selection.
    if (!selected.contains(package.id)) continue;
    auto bytes = download_release_file(service, package.url, package.size, kMaxPackageBytes);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto ok = verify_sha256(*bytes, package.sha256); !ok) return std::unexpected(ok.error());
    out.push_back({package, std::move(*bytes)});
  }
  return out;
}

}  // namespace velkaro

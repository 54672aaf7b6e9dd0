// Which URLs the manager downloads from: the release service's side, and the short list
// of reviewed code-hosting locations for other authors' mods.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "net/url.h"

namespace velkaro {

// The registered domain of the release service (see kBuiltInApiUrl).
inline constexpr std::string_view SERVICE_DOMAIN = "durnevaro.ru";

struct TrustedLocation {
  std::string_view host;
  // Compared with the start of the URL's encoded path, byte for byte.
  std::string_view path_prefix;
};

// The reviewed projects: a release-download path and the raw-content host of one project
// on the first code host; an upload path by project number and a raw-file path of another
// project on the second code host.
inline constexpr std::array<TrustedLocation, 4> REVIEWED_DOWNLOAD_LOCATIONS{{
    {"github.com", "/durnevaro/mod-libraries/releases/download/"},
    {"raw.githubusercontent.com", "/durnevaro/mod-libraries/"},
    {"gitlab.com", "/-/project/48215577/uploads/"},
    {"gitlab.com", "/durnevaro/mod-mirror/-/raw/"},
}};

// Where the first code host hands release assets off to; redirect targets only.
inline constexpr std::array<TrustedLocation, 2> RELEASE_ASSET_LOCATIONS{{
    {"objects.githubusercontent.com", "/github-production-release-asset-2e65be/"},
    {"release-assets.githubusercontent.com", "/github-production-release-asset/"},
}};

// The release-side test: the URL lies under the base address (a "/" right after it), or
// it is an https URL whose host is SERVICE_DOMAIN or one of its sub-domains.
bool is_allowed_redirect(std::string_view url, std::string_view base);

// https, no port of its own, no user or password, the host equal to a row's and the path
// starting with its prefix. A path with "%2e", "%2f", "%5c" (any case), "\" or a ".."
// segment never matches.
bool matches_trusted_prefix(const Url& url, std::span<const TrustedLocation> table);
// Either table.
bool is_trusted_download_url(const Url& url);

// The host lowered (ASCII) with every trailing "." removed.
std::string normalized_host(const Url& url);

}  // namespace velkaro

#include "net/trusted_locations.h"

#include "text/utf8.h"

namespace velkaro {
namespace {

// The path as written, before the parser removes dot segments: a ".." segment, a "\",
// an encoded dot or an encoded "/" or "\" could reach outside the reviewed prefix on the
// server's side. The whole text before the query is searched: where the path starts is
// the parser's call ("https:/host/x" reads as "https://host/x"), and a "://" in the
// query is no landmark.
bool has_path_tricks(std::string_view text, std::string_view parsed_path) {
  std::string_view before_query = text.substr(0, text.find_first_of("?#"));
  for (std::string_view p : {before_query, parsed_path}) {
    if (p.find('\\') != std::string_view::npos) return true;
    std::string lower = ascii_lower(p);
    for (std::string_view encoded : {"%2e", "%2f", "%5c"}) {
      if (lower.find(encoded) != std::string::npos) return true;
    }
    std::size_t start = 0;
    while (start <= p.size()) {
      auto slash = p.find('/', start);
      std::string_view segment = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (segment == "..") return true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return false;
}

}  // namespace

std::string normalized_host(const Url& url) {
  std::string host = url.host();
  while (!host.empty() && host.back() == '.') host.pop_back();
  return ascii_lower(host);
}

bool is_allowed_redirect(std::string_view url, std::string_view base) {
  if (url.size() > base.size() && url.substr(0, base.size()) == base && url[base.size()] == '/') return true;
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return false;
  std::string host = normalized_host(*parsed);
  if (host.empty()) return false;
  if (host == SERVICE_DOMAIN) return true;
  return host.size() > SERVICE_DOMAIN.size() + 1 && host.ends_with(SERVICE_DOMAIN) &&
         host[host.size() - SERVICE_DOMAIN.size() - 1] == '.';
}

bool matches_trusted_prefix(const Url& url, std::span<const TrustedLocation> table) {
  if (url.scheme() != "https" || url.port()) return false;
  if (auto user = url.user(); user && !user->empty()) return false;
  if (url.password()) return false;
  std::string host = normalized_host(url);
  std::string path = url.path();
  if (has_path_tricks(url.text(), path)) return false;
  for (const auto& row : table) {
    if (host == row.host && path.starts_with(row.path_prefix)) return true;
  }
  return false;
}

bool is_trusted_download_url(const Url& url) {
  return matches_trusted_prefix(url, REVIEWED_DOWNLOAD_LOCATIONS) ||
         matches_trusted_prefix(url, RELEASE_ASSET_LOCATIONS);
}

}  // namespace velkaro

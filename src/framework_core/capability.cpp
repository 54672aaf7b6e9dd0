#include "framework_core/capability.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "net/trusted_locations.h"
#include "net/url.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

constexpr std::array<std::string_view, 7> kGranted{
    "plugin:dialog|open",   "plugin:dialog|save",    "plugin:opener|open_url",
    "plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
    "plugin:resources|close",
};

// The maker's site (root and any path), its sub-domains, two video services and the
// short-link domain of the first, a social network and its video domain, and one
// account on each code host.
constexpr std::array<OpenUrlRule, 11> kAllowList{{
    {"durnevaro.ru", false, ""},
    {"durnevaro.ru", true, ""},
    {"youtube.com", false, ""},
    {"www.youtube.com", false, ""},
    {"youtu.be", false, ""},
    {"rutube.ru", false, ""},
    {"vk.com", false, ""},
    {"vkvideo.ru", false, ""},
    {"github.com", false, "/durnevaro/"},
    {"raw.githubusercontent.com", false, "/durnevaro/"},
    {"gitlab.com", false, "/durnevaro/"},
}};

bool host_matches(std::string_view host, const OpenUrlRule& rule) {
  if (host == rule.host) return true;
  return rule.subdomains && host.size() > rule.host.size() + 1 && host.ends_with(rule.host) &&
         host[host.size() - rule.host.size() - 1] == '.';
}

// Encoded dots and backslashes would let a server resolve the path outside the prefix.
// The whole text before the query is searched, and the parsed path: the parser decides
// where the path starts ("https:/host/x" reads as "https://host/x").
bool has_path_tricks(std::string_view text, std::string_view parsed_path) {
  std::string_view before_query = text.substr(0, text.find_first_of("?#"));
  for (std::string_view p : {before_query, parsed_path}) {
    if (p.find('\\') != std::string_view::npos || ascii_lower(p).find("%2e") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> granted_plugin_commands() { return kGranted; }

bool plugin_command_allowed(std::string_view window_label, std::string_view key) {
  if (window_label != kMainWindowLabel) return false;
  return std::find(kGranted.begin(), kGranted.end(), key) != kGranted.end();
}

std::span<const OpenUrlRule> open_url_allow_list() { return kAllowList; }

std::expected<std::string, std::string> allowed_open_url(std::string_view text) {
  auto refused = [&] { return std::unexpected(fmt::format("the address {} is not allowed", text)); };
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || url->port() || url->password()) return refused();
  if (auto user = url->user(); user && !user->empty()) return refused();
  if (has_path_tricks(url->text(), url->path())) return refused();
  std::string host = normalized_host(*url);
  std::string path = url->path();
  if (path.empty()) path = "/";
  for (const auto& rule : kAllowList) {
    if (!host_matches(host, rule)) continue;
    if (!rule.path_prefix.empty() && !path.starts_with(rule.path_prefix)) continue;
    // The host lowered as it was compared.
    std::string href = url->href();
    std::string written = "https://" + url->host();
    if (href.starts_with(written)) href = "https://" + host + href.substr(written.size());
    return href;
  }
  return refused();
}

}  // namespace velkaro

// What the page may call besides the application's own commands: the plugin command keys
// granted to the window "main", and the addresses the opener may open.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace velkaro {

inline constexpr std::string_view kMainWindowLabel = "main";

// "plugin:<group>|<command>" keys, each bound to the window "main": only those the page uses.
std::span<const std::string_view> granted_plugin_commands();

// The calling window must be "main" and the key one of the granted ones.
bool plugin_command_allowed(std::string_view window_label, std::string_view key);

struct OpenUrlRule {
  std::string_view host;
  // Any sub-domain of the host matches as well.
  bool subdomains = false;
  // "" for any path; otherwise the normalised path starts with it.
  std::string_view path_prefix;
};

// https only: the maker's site with its sub-domains, the video services, the social
// network, and one account on each code host.
std::span<const OpenUrlRule> open_url_allow_list();

// The normalised URL to open when the address matches the allow-list, else the refusal.
std::expected<std::string, std::string> allowed_open_url(std::string_view url);

}  // namespace velkaro

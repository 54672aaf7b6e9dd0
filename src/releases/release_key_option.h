// --release-public-key FILE: releases are verified against this minisign public-key file
// instead of the built-in key, so tests and scripts can sign their own. Only a command
// line names it; nothing else changes the key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velkaro {

inline constexpr std::string_view kReleaseKeyOption = "--release-public-key";

// The base64 form of the key file named after the option (the form ManagerOptions takes),
// nullopt when the arguments do not give the option; an error text for standard error,
// beginning with the option's name, when the file is missing, unreadable or no key.
std::expected<std::optional<std::string>, std::string> release_key_option(const std::vector<std::string>& args);

}  // namespace velkaro

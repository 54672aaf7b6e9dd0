// The asset protocol for preview files: asset://localhost/<absolute path, percent-encoded>
// serves only regular files inside the previews folder of the default state root.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

// The folder previews in the folder manager of the default state root (not moved by
// VELKARO_STATE_ROOT); none when there is no local data folder.
std::optional<std::filesystem::path> preview_scope_root();

// The URL path of a request ("/%2Fhome%2F...") percent-decoded, canonicalised and checked:
// inside the scope by whole components after every link is resolved, a regular
// file. The error is why it is not served.
std::expected<std::filesystem::path, std::string> resolve_preview_file(const std::filesystem::path& scope_root,
                                                                       std::string_view url_path);

// Every %XX escape decoded; other bytes kept.
std::string percent_decode(std::string_view text);

}  // namespace velkaro

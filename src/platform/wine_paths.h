// Windows paths of a Wine prefix on the Linux file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velkaro {

// A drive letter with ":" ("C:", "C:\...", "C:/..."), or a UNC path starting with "\\".
bool is_windows_path_text(std::string_view text);

// $WINEPREFIX when absolute, else ~/.wine.
std::optional<std::filesystem::path> default_wine_prefix();

// Maps "C:\Games\Tanki" to the real folder: the drive through <prefix>/dosdevices ("c:"
// defaults to drive_c, "z:" to "/"), then each component matched without regard to case
// as Wine does. A text that is no Windows path is returned unchanged; none when the drive
// is unknown.
std::optional<std::filesystem::path> map_windows_path(const std::filesystem::path& prefix,
                                                      std::string_view text);

// base joined with the "\"- or "/"-separated pieces of `relative`, each piece matched
// without regard to case when no entry of that exact name exists.
std::filesystem::path join_ignoring_case(const std::filesystem::path& base, std::string_view relative);

// The nearest ancestor of the path (itself included) that holds a folder drive_c.
std::optional<std::filesystem::path> wine_prefix_of(const std::filesystem::path& path);

}  // namespace velkaro

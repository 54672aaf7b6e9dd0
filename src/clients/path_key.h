// How the manager decides that two paths name the same folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/wine_paths.h"

namespace velkaro {

// The comparison key. A Linux path is normalised lexically ("." and repeated separators
// dropped, a trailing "/" removed except for "/") and compared case-sensitively. A Windows
// path keeps the Windows rule: "/" becomes "\", trailing "\" go when the text has 4 or
// more bytes, and the text is lowercased by the full Unicode mapping.
std::string path_key(const std::filesystem::path& path);
// path_key of the Windows text rule alone.
std::string windows_path_key(std::string_view text);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `inner` lies strictly inside `folder` by their keys.
bool path_key_inside(std::string_view inner_key, std::string_view folder_key);

}  // namespace velkaro

// Component lists of another installer's profile files: an INI file whose section
// "Setup" lists the chosen components under "Components".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace velkaro {

// The name of one list item: leading "!" dropped, then the text after the last "\" or
// "/"; none when that is empty.
std::optional<std::string> profile_component_name(std::string_view item);

// The names of the file's Setup/Components list, in order, repeats kept. ProfileMissing
// "no file {}" when the path is no existing file; ProfileCode "not an installer profile"
// without that key; the INI reader's errors otherwise.
Result<std::vector<std::string>> read_installer_profile(const std::filesystem::path& path);

}  // namespace velkaro

// Path and name helpers of the file toolkit: sibling names, package file names, and
// what stands at a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// The path with the suffix appended to its last component; a path without a file name
// (a root, or ending in "..") gets the suffix as a new last component.
fs::path append_to_file_name(const fs::path& path, std::string_view suffix);

// A folder that is not a link.
bool is_directory(const fs::path& path);
// A regular file that is not a link.
bool is_plain_file(const fs::path& path);
// The path, links followed, can be examined.
bool path_exists(const fs::path& path);
// The system's answer that nothing stands at a path: no entry, or a name on the way that
// is no folder.
bool is_missing(int error_number);
bool is_missing(const AppError& error);

// The name of what the descriptor holds open ("/proc/self/fd/<fd>"): a path below it
// goes through the handle, whatever has taken the entry's old name since.
fs::path descriptor_path(int fd);

// The path is the folder or lies inside it by whole components, as both are spelled:
// nothing is resolved, so callers that mean real places pass real paths. An empty last
// component of the folder (a trailing separator) stands for none.
bool lies_within(const fs::path& path, const fs::path& folder);
// lies_within, and the path names something inside the folder, not the folder itself.
bool lies_strictly_within(const fs::path& path, const fs::path& folder);

// The name unchanged when it is safe as a package file name under Windows rules
// (the game runs under Wine); InvalidPath "bad package file name {}" otherwise.
Result<std::string> check_file_name(std::string_view name);
bool ends_with_dot_or_space(std::string_view text);

}  // namespace velkaro::fsx

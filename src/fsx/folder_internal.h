// Private helpers of the folder sources of the file toolkit (held roots, folder handles,
// pinned folders, removals). Nothing outside src/fsx/ includes it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "fsx/fsx_internal.h"

namespace velkaro::fsx::detail {

namespace fs = std::filesystem;

// Unlinks an entry that is not a folder, adding its length to *freed (a link adds
// nothing); 0 or an errno value, EISDIR when it is a folder.
int unlink_entry(int parent, const char* name, std::uint64_t* freed);
// Empties and removes the real folder `name` of `parent`; 0 or an errno value.
int remove_folder_at(int parent, const char* name, std::uint64_t* freed);
// Removes one entry of `parent` of the kind its listing gave; 0 or an errno value.
int remove_at(int parent, const char* name, Kind kind, std::uint64_t* freed);

// The path lexically normal, without a trailing separator.
fs::path plain_path(const fs::path& path);

}  // namespace velkaro::fsx::detail

// Copies into and out of snapshots that never follow a link out of the client.
#pragma once

#include <filesystem>

#include "error/app_error.h"

namespace velkaro {

// The nearest existing folder on the way to the path, links resolved, lies inside the
// real folder: what is created or replaced at the path stays inside it.
bool lands_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies one entry to the target without following it: a link is copied as a link, a
// folder with its tree (links below skipped), a file as a file. A link already at the
// target is replaced, never written through. InvalidPath "refusing to copy {}" for a
// source whose folder does not resolve inside the client folder (resolves_inside_client).
Status copy_entry_unfollowed(const std::filesystem::path& source, const std::filesystem::path& target,
                             const std::filesystem::path& folder);

// Copies every entry of the source folder that the target folder lacks (no entry of that
// name, not even a link); nothing is overwritten or merged. A source that is not a folder
// gives nothing to do.
Status copy_missing_entries(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace velkaro

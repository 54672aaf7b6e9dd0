// Copies into and out of snapshots that never follow a link out of the client.
#pragma once

#include <filesystem>
#include <string>

#include "error/app_error.h"
#include "fsx/fsx.h"

namespace velkaro {

// The nearest existing folder on the way to the path, links resolved, lies inside the
// real folder: what is created or replaced at the path stays inside it.
bool lands_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies one entry to the name in the snapshot's folder without following it: a link is
// copied as a link, a folder with its tree (links below skipped), a file as a file. A
// link already at the target is replaced, never written through. InvalidPath "refusing
// to copy {}" for a source whose folder does not resolve inside the client folder, also
// when a link is swapped in on the way while it is copied.
Status copy_entry_unfollowed(const std::filesystem::path& source, const fsx::PinnedFolder& into,
                             const std::string& name, const std::filesystem::path& client_folder);

// Copies every entry of the source folder that the target folder lacks (no entry of that
// name, not even a link); nothing is overwritten or merged, and FIFOs, sockets and devices
// are passed over. The target folder is created
// when there is something to copy, and both it and every folder on its way must resolve
// inside the client folder (InvalidPath "refusing to use {}" otherwise).
Status copy_missing_entries(const fsx::PinnedFolder& source, const std::filesystem::path& target,
                            const std::filesystem::path& client_folder);

}  // namespace velkaro

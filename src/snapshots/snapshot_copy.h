// Copies into and out of snapshots that never follow a link out of the client.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "fsx/fsx.h"
#include "recovery/work_record.h"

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

// The folder, with the missing folders from `root` on made through their parents'
// handles, each on the record (recovery::WorkRecord::make_folder); refused
// (InvalidPath) where PinnedFolder::open refuses it.
Result<std::shared_ptr<const fsx::PinnedFolder>> make_folder_recorded(const std::filesystem::path& path,
                                                                      const std::filesystem::path& root,
                                                                      recovery::WorkRecord& record);

// Puts back, file by file, what the target folder lacks of the source folder: an entry
// that is missing comes back whole (a folder with its tree), a folder that is there gets
// its missing entries the same way, and whatever else holds a name stays as it is.
// Every file is copied under a free staged name and renamed into place, so no kill
// leaves part of one under its name. FIFOs, sockets and devices are passed over, and so
// are links below the top level. The target folder is made when there is something to
// copy; it and every folder on its way must resolve inside the client folder
// (InvalidPath "refusing to use {}" otherwise). Everything it makes is on the record.
Status copy_missing_entries(const fsx::PinnedFolder& source, const std::filesystem::path& target,
                            const std::filesystem::path& client_folder, recovery::WorkRecord& record);

// The same for the named files and links of the source alone, looked up by name: no
// folder is listed.
Status copy_missing_files(const fsx::PinnedFolder& source, const std::vector<std::string>& names,
                          const std::filesystem::path& target, const std::filesystem::path& client_folder,
                          recovery::WorkRecord& record);

}  // namespace velkaro

// Plain copies of files and trees, made by the kernel (a reflink, else copy_file_range).
// The verified and staged copies, which check what they wrote, are in verified_copy.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Copies the regular files and folders of the source tree into the target folder; links
// below the source are skipped, and a link in the target where a file or folder goes is
// replaced (a file) or refused (a folder), never written through. Returns the bytes
// copied. Files are copied by the kernel (a reflink where the file system shares
// extents, else copy_file_range).
Result<std::uint64_t> copy_tree(const fs::path& source, const fs::path& target);
// copy_tree for a folder (links followed), otherwise a copy of the one file.
Status copy_path(const fs::path& source, const fs::path& target);

// Plain copies of the files (links followed) into the folder under their own names; an
// entry of such a name is replaced, never written through. The copies run on a few
// threads; the first failure in file order is returned, and files after it may have
// been copied too. Returns the bytes copied.
Result<std::uint64_t> copy_files_into(const std::vector<fs::path>& files, const fs::path& folder);

// copy_files_into between pinned folders: the regular files of those names in `from`
// (a link there is passed over, never followed).
Result<std::uint64_t> copy_files_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                      const PinnedFolder& into);
// copy_tree of the content of one pinned folder into another.
Result<std::uint64_t> copy_tree(const PinnedFolder& from, const PinnedFolder& into);
// Copies the entry `name` of `from` to `target_name` in `into` without following it: a
// link as the same link, a folder with its tree (copy_tree), a regular file as a file.
// The target is made exclusively: an entry already there stays, and the copy fails with
// EEXIST.
Status copy_entry(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                  const std::string& target_name);

}  // namespace velkaro::fsx

// Copies of files and trees, made by the kernel (a reflink, else copy_file_range), and
// verified copies that check what they wrote before it takes the target's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Copies to target + ".part", checks the copy (against the expected digest, or against
// the source), then renames it over the target. The target is untouched on failure.
Status copy_file_verified(const fs::path& source, const fs::path& target,
                          std::optional<std::string_view> expected_sha256);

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
// copy_file_verified of each file to the folder under its own name, without an expected
// digest (each copy compared with its source byte for byte), as a loop in file order
// would do it: the first failure ends it, the files before it are in place and no
// ".part" file is left. Copies and checks of later files run ahead on a few threads.
Status copy_files_verified_into(const std::vector<fs::path>& files, const fs::path& folder);

// copy_files_into between pinned folders: the regular files of those names in `from`
// (a link there is passed over, never followed).
Result<std::uint64_t> copy_files_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                      const PinnedFolder& into);
// Copies each named regular file of `from` (a link there is refused) to the staged name
// at the same place in `staged`, in `into`, and checks it against its source; nothing is
// renamed into place, that is the caller's. The staged names are the caller's own, free
// working names: on failure none of them is left. Copies and checks run on a few threads.
Status stage_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                 const PinnedFolder& into, const std::vector<std::string>& staged);
// The file at the path (links followed) copied to the staged name in the pinned folder and
// checked against the expected digest, else against its source; nothing is left under the
// staged name on failure.
Status stage_file_verified(const fs::path& source, const PinnedFolder& into, const std::string& staged,
                           std::optional<std::string_view> expected_sha256);
// The regular file `name` of a pinned folder (never a link) staged so in another.
Status stage_file_verified(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                           const std::string& staged);
// copy_tree of the content of one pinned folder into another.
Result<std::uint64_t> copy_tree(const PinnedFolder& from, const PinnedFolder& into);
// Copies the entry `name` of `from` to `target_name` in `into` without following it: a
// link as the same link, a folder with its tree (copy_tree), a regular file as a file.
// A file or link already at the target is replaced, never written through.
Status copy_entry(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                  const std::string& target_name);

}  // namespace velkaro::fsx

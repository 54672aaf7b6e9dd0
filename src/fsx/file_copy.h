// Plain copies of files and trees, made by the kernel (a reflink, else copy_file_range).
// The verified and staged copies, which check what they wrote, are in verified_copy.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Copies the source tree into the target folder verbatim, following nothing below the
// source: folders, regular files, links as the same links and FIFOs as FIFOs, each with
// its mode and times (a folder keeps its owner's access); sockets and devices are left
// out, and a file with several names is copied once for each. Each entry is made
// exclusively: an entry (a link too) already where one goes stays as it is, never
// replaced, merged into or written through, and the copy fails with EEXIST. Returns the
// bytes copied. Files are copied by the kernel (a reflink where the file system shares
// extents, else copy_file_range).
Result<std::uint64_t> copy_tree(const fs::path& source, const fs::path& target);
// copy_tree for a folder (links followed), otherwise a copy of the one file.
Status copy_path(const fs::path& source, const fs::path& target);

// Plain copies of the files (links followed) into the folder under their own names, each
// made exclusively: an entry of such a name stays, and its copy fails with EEXIST. The
// copies run on a few threads; the first failure in file order is returned, and files
// after it may have been copied too. Returns the bytes copied.
Result<std::uint64_t> copy_files_into(const std::vector<fs::path>& files, const fs::path& folder);

// copy_files_into between pinned folders: the regular files of those names in `from`
// (a link there is passed over, never followed).
Result<std::uint64_t> copy_files_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                      const PinnedFolder& into);
// The steps a record takes around each entry a copy makes, at every level, each told the
// folder (its descriptor and path) and the entry's name: `note` before the entry is made,
// `made` as soon as it is made, before anything goes into it, and `lost` where it could
// not be made (something holds the name).
struct EntrySteps {
  std::function<Status(const fs::path& folder, const std::string& name)> note;
  std::function<Status(int dir, const fs::path& folder, const std::string& name)> made;
  std::function<Status(const fs::path& folder, const std::string& name)> lost;
};
// copy_tree of the content of one pinned folder into another; with `steps`, each entry
// it makes is handed to them.
Result<std::uint64_t> copy_tree(const PinnedFolder& from, const PinnedFolder& into, const EntrySteps* steps = nullptr);
// Copies the entry `name` of `from` to `target_name` in `into` without following it: a
// link as the same link, a folder with its tree (copy_tree), a regular file as a file.
// The target is made exclusively: an entry already there stays, and the copy fails with
// EEXIST. `made`, when given, is handed the target's name as soon as it is made, before
// anything goes into it (so that a record can hold its identity first).
Status copy_entry(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                  const std::string& target_name, const NameStep& made = {});

}  // namespace velkaro::fsx

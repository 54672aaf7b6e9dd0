// What the plain and the verified copies share (src/fsx/file_copy.cpp and
// verified_copy.cpp): the copy of one file between folder handles and a file to copy.
// Nothing outside src/fsx/ includes it.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"

namespace velkaro::fsx::detail {

namespace fs = std::filesystem;

// Helpers of the copies of many files into one folder: the copies are the kernel's, the
// checks read both files, and a few of each overlap well on one disk.
inline constexpr std::size_t kCopyWorkers = 3;

// Copies one regular file's content and permission bits to a new entry `name` of the
// folder `dir`, created exclusively: whatever has that name stays, and the copy fails
// with EEXIST. `made`, when given, is handed the name as soon as the entry is made, before
// anything is written into it. On failure nothing of the copy is left.
Result<std::uint64_t> copy_file_at(int src_dir, const char* src_name, const fs::path& from, bool follow,
                                   int dir, const char* name, const fs::path& to, const NameStep* made = nullptr);
// Hands the new entry `name` of `dir` to `made` (when given); where that fails, the entry
// goes again (unlinkat with `flags`).
Status entry_made(const NameStep* made, int dir, const char* name, int flags = 0);
// copy_file_at for whole paths: the source's links followed, the target's last name never.
Result<std::uint64_t> copy_file_fresh(const fs::path& from, const fs::path& to);

// A file to copy: its name in an open folder (AT_FDCWD with the whole path), and whether
// a link there is followed.
struct CopySource {
  int dir = AT_FDCWD;
  std::string name;
  fs::path path;  // for messages
  bool follow = true;
};

}  // namespace velkaro::fsx::detail

/*
 * Makes sure the folder of the sets file exists and takes the exclusive lock on it.
 */
#include "sets/set_file_lock.h"

#include "fsx/pinned_folder.h"

namespace velkaro::sets {

Result<SetsFolderLock> lock_sets_folder(const std::filesystem::path& sets_file, std::chrono::milliseconds timeout) {
  std::filesystem::path folder = sets_file.parent_path();
  // A bare "sets.json" has no parent path, so the current folder is locked.
  if (folder.empty()) folder = ".";
  // Through the folder's handle where it is held.
  const fsx::HeldPath reached = fsx::through_held(folder);
  std::error_code ec;
  // The error code is not read: the lock is tried either way.
  std::filesystem::create_directories(reached, ec);
  return lock_exclusive(SetsFolderLock(reached), timeout);
}

}  // namespace velkaro::sets

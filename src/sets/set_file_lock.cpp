#include "sets/set_file_lock.h"

namespace velkaro::sets {

Result<SetsFolderLock> lock_sets_folder(const std::filesystem::path& sets_file, std::chrono::milliseconds timeout) {
  std::filesystem::path folder = sets_file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return lock_exclusive(SetsFolderLock(folder), timeout);
}

}  // namespace velkaro::sets

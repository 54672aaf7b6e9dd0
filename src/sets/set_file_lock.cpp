#include "sets/set_file_lock.h"

#include <sys/file.h>

namespace velkaro::sets {

Result<SetsFolderLock> lock_sets_folder(const std::filesystem::path& sets_file, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  std::filesystem::path folder = sets_file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  SetsFolderLock lock(folder);
  switch (lock.take(LOCK_EX, timeout, 5ms)) {
    case FolderLock::Take::Taken: return lock;
    case FolderLock::Take::Busy: return std::unexpected(new_coded_error(ErrorCode::Busy, "another operation is running"));
    case FolderLock::Take::Unsupported: break;
  }
  return SetsFolderLock{};
}

}  // namespace velkaro::sets

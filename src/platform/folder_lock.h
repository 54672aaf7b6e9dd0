// An advisory lock (flock) on a folder, held through an open handle of the folder: the
// lock lasts until the handle closes, and a process that dies lets go of it.
#pragma once

#include <chrono>
#include <filesystem>

#include "error/app_error.h"

namespace velkaro {

class FolderLock {
 public:
  enum class Take { Taken, Busy, Unsupported };

  FolderLock() = default;
  // Opens the folder (a link to one is followed); the handle holds nothing when it cannot.
  explicit FolderLock(const std::filesystem::path& folder);
  // The same lock on a lock file, made when missing (a link in its place is not followed):
  // for a lock beside files in a folder that others lock for other reasons.
  static FolderLock on_file(const std::filesystem::path& file);
  // The lock of a folder already open for reading, whose descriptor it takes over.
  static FolderLock adopt(int fd);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // The folder's handle is open, and with it whatever lock it took.
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Takes the lock (LOCK_EX or LOCK_SH) without blocking, again every `step` until
  // `timeout` has passed: Busy while another handle keeps it, Unsupported when the
  // handle is not open or the file system has no such locks.
  Take take(int operation, std::chrono::milliseconds timeout, std::chrono::milliseconds step);

 private:
  int fd_ = -1;
};

// Waits up to `timeout` for the exclusive lock: Busy "another operation is running" while
// another handle keeps it. A handle that could not be opened, or a file system without
// such locks, gives a guard that holds nothing: the read or the write that follows
// reports the fault.
Result<FolderLock> lock_exclusive(FolderLock lock, std::chrono::milliseconds timeout);

}  // namespace velkaro

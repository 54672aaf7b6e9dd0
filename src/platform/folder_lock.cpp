/*
 * Owns one open descriptor and the flock lock taken through it. The constructor and the two
 * factories only open or adopt the descriptor; take() does the locking, and a move hands both on
 * together. lock_exclusive() consumes such a handle and returns it locked, so the lock lasts as
 * long as the caller keeps the result.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace velkaro {

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderLock FolderLock::on_file(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands at the path.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FolderLock lock;
  lock.fd_ = ::open(file.c_str(), kFlags);
  if (lock.fd_ < 0 && errno == ENOENT) lock.fd_ = ::open(file.c_str(), kFlags | O_CREAT, 0644);
  return lock;
}

FolderLock FolderLock::adopt(int fd) {
  FolderLock lock;
  lock.fd_ = fd;
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

FolderLock::Take FolderLock::take(int operation, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds step) {
  if (fd_ < 0) return Take::Unsupported;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd_, operation | LOCK_NB) == 0) return Take::Taken;
    if (errno != EWOULDBLOCK && errno != EINTR) return Take::Unsupported;
    // Checked after a try, so a zero timeout still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return Take::Busy;
    std::this_thread::sleep_for(step);
  }
}

Result<FolderLock> lock_exclusive(FolderLock lock, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  switch (lock.take(LOCK_EX, timeout, 5ms)) {
    case FolderLock::Take::Taken: return lock;
    case FolderLock::Take::Busy: return std::unexpected(new_coded_error(ErrorCode::Busy, "another operation is running"));
    case FolderLock::Take::Unsupported: break;
  }
  // Success with an empty guard: callers tell it from a real lock by held().
  return FolderLock{};
}

}  // namespace velkaro

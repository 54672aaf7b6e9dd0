#include "sets/set_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace velkaro::sets {

SetsFolderLock::SetsFolderLock(SetsFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SetsFolderLock& SetsFolderLock::operator=(SetsFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SetsFolderLock::~SetsFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<SetsFolderLock> lock_sets_folder(const std::filesystem::path& sets_file, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  std::filesystem::path folder = sets_file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SetsFolderLock{};
  SetsFolderLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return SetsFolderLock{};
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(new_coded_error(ErrorCode::Busy, "another operation is running"));
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace velkaro::sets

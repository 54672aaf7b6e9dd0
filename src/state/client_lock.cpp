#include "state/client_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "fsx/paths.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kStep = 5ms;

AppError busy() { return new_coded_error(ErrorCode::Busy, "another operation is running"); }

// The clients folder and the client's state folder are the manager's own folders, made
// by it: a link in either's place leads elsewhere, and nothing there is the manager's.
// Start-up never follows one either.
Status refuse_links(const fs::path& state_dir) {
  for (const fs::path& folder : {state_dir.parent_path(), state_dir}) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // As for a file under the name: no folder of ours is there.
      return std::unexpected(
          AppError::io_errno(ENOTDIR, fmt::format("refusing to use {}: a link stands in its place", display_path(folder))));
    }
  }
  return {};
}

// The open folder is the one at the path now (not removed, not replaced meanwhile, not
// swapped for a link to it).
bool still_there(int fd, const fs::path& path) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

}  // namespace

ClientLock::ClientLock(ClientLock&& other) noexcept
    : lock_(std::move(other.lock_)),
      held_(std::exchange(other.held_, false)),
      made_(std::move(other.made_)),
      made_parent_(std::move(other.made_parent_)) {
  other.made_.clear();
  other.made_parent_.clear();
}

ClientLock& ClientLock::operator=(ClientLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    held_ = std::exchange(other.held_, false);
    made_ = std::move(other.made_);
    made_parent_ = std::move(other.made_parent_);
    other.made_.clear();
    other.made_parent_.clear();
  }
  return *this;
}

ClientLock::~ClientLock() { release(); }

void ClientLock::release() {
  // Made only for the lock and still empty: gone again, unless the name holds another
  // folder by now. rmdir refuses a folder with anything in it.
  if (held_ && !made_.empty() && still_there(lock_.fd(), made_) && ::rmdir(made_.c_str()) == 0 &&
      !made_parent_.empty()) {
    (void)::rmdir(made_parent_.c_str());
  }
  lock_ = FolderLock();
  held_ = false;
  made_.clear();
  made_parent_.clear();
}

Result<std::optional<ClientLock>> ClientLock::acquire(const fs::path& state_dir, std::chrono::milliseconds wait, bool make) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto plain = refuse_links(state_dir); !plain) return std::unexpected(plain.error());
    bool made = false;
    bool made_parent = false;
    if (make) {
      std::error_code ec;
      struct stat parent {};
      made_parent = ::stat(state_dir.parent_path().c_str(), &parent) != 0 && errno == ENOENT;
      fs::create_directories(state_dir.parent_path(), ec);
      if (ec) return std::unexpected(io_error_at(ec.value(), state_dir.parent_path()));
      if (::mkdir(state_dir.c_str(), 0777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return std::unexpected(io_error_at(errno, state_dir));
      }
    }
    FolderLock lock(state_dir);
    if (!lock.held()) {
      int e = errno;
      if (fsx::is_missing(e)) {
        if (!make) return std::optional<ClientLock>();
        // Removed between the two calls: made again. A file or a link to nothing under the
        // name stays there, and would be tried again without end.
        struct stat st {};
        if (::lstat(state_dir.c_str(), &st) == 0) return std::unexpected(io_error_at(ENOTDIR, state_dir));
        continue;
      }
      return std::unexpected(io_error_at(e, state_dir));
    }
    // Rounded up: cut down, the wait would end before the time it was given.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    switch (lock.take(LOCK_EX, std::max(left, 0ms), kStep)) {
      case FolderLock::Take::Busy:
        return std::unexpected(busy());
      case FolderLock::Take::Unsupported: {
        // A file system without flock: the operation lock is all there is.
        ClientLock unlocked;
        return std::optional<ClientLock>(std::move(unlocked));
      }
      case FolderLock::Take::Taken:
        break;
    }
    // The holder before us may have removed the folder (an uninstall): its name is free,
    // or holds a new folder by now.
    if (!still_there(lock.fd(), state_dir)) {
      struct stat st {};
      if (!make && ::stat(state_dir.c_str(), &st) != 0 && fsx::is_missing(errno)) return std::optional<ClientLock>();
      continue;
    }
    ClientLock taken;
    taken.lock_ = std::move(lock);
    taken.held_ = true;
    if (made) taken.made_ = state_dir;
    if (made && made_parent) taken.made_parent_ = state_dir.parent_path();
    return std::optional<ClientLock>(std::move(taken));
  }
}

Result<ClientLock> ClientLock::take(const fs::path& state_dir, std::chrono::milliseconds wait) {
  auto taken = acquire(state_dir, wait, true);
  if (!taken) return std::unexpected(taken.error());
  return std::move(**taken);
}

Result<std::optional<ClientLock>> ClientLock::take_existing(const fs::path& state_dir, std::chrono::milliseconds wait) {
  return acquire(state_dir, wait, false);
}

Result<ClientLock> lock_client(const Manager& manager, const fs::path& client_path) {
  return ClientLock::take(client_state_dir(manager.state_root, client_path), manager.operation_lock_timeout);
}

Result<ClientLock> try_lock_client(const Manager& manager, const fs::path& client_path) {
  return ClientLock::take(client_state_dir(manager.state_root, client_path), 0ms);
}

}  // namespace velkaro

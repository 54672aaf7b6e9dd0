#include "state/client_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "fsx/paths.h"
#include "fsx/pinned_folder.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kStep = 5ms;

AppError busy() { return new_coded_error(ErrorCode::Busy, "another operation is running"); }

// As for a file under the name: no folder of ours is there.
AppError link_in_place(const fs::path& folder) {
  return AppError::io_errno(ENOTDIR,
                            fmt::format("refusing to use {}: a link stands in its place", display_path(folder)));
}

// The entry `name` of the folder open as `dir` is the open folder `fd` (not removed, not
// replaced meanwhile, not swapped for a link to it).
bool holds(int dir, const std::string& name, int fd) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// The folder `name` of `parent`, made first when `make` (`made` tells whether it was),
// and opened without following a link: the clients folder and the client's state folder
// are the manager's own, made by it, so a link in either's place leads elsewhere, and
// nothing there is the manager's. Start-up never follows one either. None when it is
// missing (removed meanwhile, or not to be made); something else than a folder there is an
// error when it was to be made, as it would be tried again without end.
Result<std::optional<FolderLock>> open_own_folder(int parent, const std::string& name, const fs::path& path, bool make,
                                                  bool& made) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  made = false;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return std::unexpected(io_error_at(errno, path));
    }
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd >= 0) return std::optional<FolderLock>(FolderLock::adopt(fd));
  int e = errno;
  struct stat st {};
  if (e == ELOOP || (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
    return std::unexpected(link_in_place(path));
  }
  if (e == ENOENT || (e == ENOTDIR && !make)) return std::optional<FolderLock>();
  return std::unexpected(io_error_at(e, path));
}

}  // namespace

ClientLock::ClientLock(ClientLock&& other) noexcept
    : lock_(std::move(other.lock_)),
      held_(std::exchange(other.held_, false)),
      root_(std::move(other.root_)),
      clients_(std::move(other.clients_)),
      clients_name_(std::move(other.clients_name_)),
      name_(std::move(other.name_)),
      made_(std::exchange(other.made_, false)),
      made_parent_(std::exchange(other.made_parent_, false)) {}

ClientLock& ClientLock::operator=(ClientLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    held_ = std::exchange(other.held_, false);
    root_ = std::move(other.root_);
    clients_ = std::move(other.clients_);
    clients_name_ = std::move(other.clients_name_);
    name_ = std::move(other.name_);
    made_ = std::exchange(other.made_, false);
    made_parent_ = std::exchange(other.made_parent_, false);
  }
  return *this;
}

ClientLock::~ClientLock() { release(); }

void ClientLock::release() {
  // Made only for the lock and still empty: gone again, through the folders' handles,
  // unless the name holds another folder by now. rmdir refuses a folder with anything in it.
  if (held_ && made_ && clients_ && holds(clients_->fd(), name_, lock_.fd()) &&
      ::unlinkat(clients_->fd(), name_.c_str(), AT_REMOVEDIR) == 0 && made_parent_ && root_ &&
      holds(root_->fd(), clients_name_, clients_->fd())) {
    (void)::unlinkat(root_->fd(), clients_name_.c_str(), AT_REMOVEDIR);
  }
  lock_ = FolderLock();
  held_ = false;
  root_.reset();
  clients_.reset();
  made_ = false;
  made_parent_ = false;
}

Status ClientLock::remove_whole(const fs::path& removing) const {
  if (lock_.fd() < 0 || !clients_) return std::unexpected(io_error_at(EBADF, fs::path(name_)));
  // Gone or replaced meanwhile: nothing there is this folder.
  if (!holds(clients_->fd(), name_, lock_.fd())) return {};
  auto removed = fsx::remove_entry_renamed(clients_->fd(), name_, clients_->path() / name_, removing);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return std::unexpected(**removed);
  return {};
}

Result<std::optional<ClientLock>> ClientLock::acquire(const fs::path& state_dir, std::chrono::milliseconds wait, bool make) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const fs::path clients_path = state_dir.parent_path();
  const fs::path root_path = clients_path.parent_path().empty() ? fs::path(".") : clients_path.parent_path();
  const std::string clients_name = clients_path.filename().native();
  const std::string name = state_dir.filename().native();
  for (;;) {
    // The state root as its path leads (the user may have named it through a link).
    if (make) {
      std::error_code ec;
      fs::create_directories(fsx::through_held(root_path), ec);
      if (ec) return std::unexpected(io_error_at(ec.value(), root_path));
    }
    auto root = fsx::FolderHandle::open(root_path);
    if (!root) {
      if (!make && fsx::is_missing(root.error().sys_errno())) return std::optional<ClientLock>();
      return std::unexpected(root.error());
    }
    bool made_parent = false;
    bool made = false;
    auto clients = open_own_folder(root->fd(), clients_name, clients_path, make, made_parent);
    if (!clients) return std::unexpected(clients.error());
    std::optional<fsx::FolderHandle> clients_handle;
    std::optional<FolderLock> opened;
    if (*clients) {
      auto handle = fsx::FolderHandle::of_descriptor((*clients)->fd(), clients_path);
      if (!handle) return std::unexpected(handle.error());
      auto state = open_own_folder(handle->fd(), name, state_dir, make, made);
      if (!state) return std::unexpected(state.error());
      clients_handle = std::move(*handle);
      opened = std::move(*state);
    }
    if (!opened) {
      if (!make) return std::optional<ClientLock>();
      continue;  // removed between the calls: made again
    }
    FolderLock lock = std::move(*opened);
    // Rounded up: cut down, the wait would end before the time it was given.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const FolderLock::Take took = lock.take(LOCK_EX, std::max(left, 0ms), kStep);
    if (took == FolderLock::Take::Busy) return std::unexpected(busy());
    // The holder before us may have removed the folder (an uninstall): its name is free,
    // or holds a new folder by now. A folder of all of them swapped meanwhile is opened
    // again too, and refused where a link stands in its place.
    if (took == FolderLock::Take::Taken &&
        (!holds(clients_handle->fd(), name, lock.fd()) || !holds(root->fd(), clients_name, clients_handle->fd()))) {
      struct stat st {};
      if (!make && ::fstatat(clients_handle->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && fsx::is_missing(errno)) {
        return std::optional<ClientLock>();
      }
      continue;
    }
    ClientLock taken;
    taken.lock_ = std::move(lock);
    // A file system without flock: the operation lock is all there is, but the folder is
    // still held by its handles, for remove_whole.
    taken.held_ = took == FolderLock::Take::Taken;
    taken.root_ = std::move(*root);
    taken.clients_ = std::move(*clients_handle);
    taken.clients_name_ = clients_name;
    taken.name_ = name;
    taken.made_ = made;
    taken.made_parent_ = made && made_parent;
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

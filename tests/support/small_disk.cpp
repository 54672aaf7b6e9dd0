/*
 * Mounts a size-limited tmpfs over a folder and can fill it up to a chosen amount of free space.
 * Mounting needs a private mount namespace first; the object then owns the mount, and its
 * destructor detaches it.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velkaro::test {
namespace fs = std::filesystem;

namespace {

// Once per process: a mount namespace of its own, whose mounts nobody else sees.
bool own_mount_namespace() {
  // The result is kept, so a failure is not tried again. Private propagation stops later mounts
  // from reaching the namespace this one was copied from.
  static const bool done = [] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return done;
}

}  // namespace

std::optional<SmallDisk> SmallDisk::mount(const fs::path& folder, std::uint64_t bytes) {
  if (!own_mount_namespace()) return std::nullopt;
  fs::create_directories(folder);
  // A mount hides what the folder held, so the old folder is moved aside, copied in afterwards and
  // then deleted.
  fs::path aside = folder.native() + ".before-mount";
  fs::rename(folder, aside);
  fs::create_directory(folder);
  std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    // Puts the old folder back, so a refused mount leaves its contents as they were.
    fs::remove(folder);
    fs::rename(aside, folder);
    return std::nullopt;
  }
  for (const auto& entry : fs::directory_iterator(aside)) {
    fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::remove_all(aside);
  return SmallDisk(folder);
}

// An empty path marks the moved-from object, whose destructor then leaves the mount alone.
SmallDisk::SmallDisk(SmallDisk&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

SmallDisk::~SmallDisk() {
  if (folder_.empty()) return;
  // Lazily, so a handle the test still holds does not keep the disk mounted.
  ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill_leaving(std::uint64_t free_bytes) const {
  // Removes an earlier filling first, so the free space is measured without it.
  empty();
  struct statvfs st {};
  if (::statvfs(folder_.c_str(), &st) != 0) return;
  std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (available <= free_bytes) return;
  int fd = ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  // With 1048576 bytes available and 65536 to leave, 983040 are written, which is 15 full blocks.
  std::uint64_t left = available - free_bytes;
  while (left > 0) {
    std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) break;
    left -= static_cast<std::uint64_t>(w);
  }
  ::close(fd);
}

void SmallDisk::empty() const {
  // The error is dropped, so calling this with no filling present is fine.
  std::error_code ec;
  fs::remove(folder_ / kFiller, ec);
}

}  // namespace velkaro::test

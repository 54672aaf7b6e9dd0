/*
 * Turns what statx tells of an entry (inode, birth time, last write) into an Identity that can be
 * written as text and compared later. The lookups by name, by path and by open descriptor ask for
 * the same mask and end in identity_of, so their results can be compared with one another.
 */
#include "recovery/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "recovery/step_folders.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;

Result<std::optional<Identity>> identity_at(const fsx::PinnedFolder& folder, const std::string& name) {
  return identity_at(folder.fd(), name, folder.path());
}

namespace {

Identity identity_of(const struct statx& stx) {
  // A time goes in only when the file system reported it: born at 12.5 and written at 20.7 gives
  // "b12.5m20.7". With neither, the stamp is empty and the inode alone decides.
  std::string stamp;
  if ((stx.stx_mask & STATX_BTIME) != 0) stamp += fmt::format("b{}.{}", stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  // A folder's own time moves as its entries go; a file's only when it is written.
  if (!S_ISDIR(stx.stx_mode) && (stx.stx_mask & STATX_MTIME) != 0) {
    stamp += fmt::format("m{}.{}", stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  }
  return Identity{static_cast<ino_t>(stx.stx_ino), std::move(stamp)};
}

constexpr unsigned kIdentityMask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME;

}  // namespace

Result<std::optional<Identity>> identity_at(int dir_fd, const std::string& name, const fs::path& folder) {
  struct statx stx {};
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, kIdentityMask, &stx) != 0) {
    if (detail::is_missing(errno)) return std::optional<Identity>();
    return std::unexpected(io_error_at(errno, folder / name));
  }
  return std::optional<Identity>(identity_of(stx));
}

Result<std::optional<Identity>> identity_of_folder(const fs::path& folder) {
  struct statx stx {};
  if (::statx(AT_FDCWD, fsx::through_held(folder).c_str(), 0, kIdentityMask, &stx) != 0) {
    if (detail::is_missing(errno)) return std::optional<Identity>();
    return std::unexpected(io_error_at(errno, folder));
  }
  // Anything but a folder under the path counts as none, not as an error.
  if (!S_ISDIR(stx.stx_mode)) return std::optional<Identity>();
  return std::optional<Identity>(identity_of(stx));
}

Result<Identity> identity_of_open(int fd, const fs::path& path) {
  struct statx stx {};
  // The empty name asks about the descriptor itself, so a rename of the path meanwhile cannot
  // change the answer.
  if (::statx(fd, "", AT_EMPTY_PATH, kIdentityMask, &stx) != 0) return std::unexpected(io_error_at(errno, path));
  return identity_of(stx);
}

}  // namespace velkaro::recovery

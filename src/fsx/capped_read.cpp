#include "fsx/capped_read.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "fsx/fsx_internal.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {
using namespace detail;

namespace {

// Opens a regular file (links followed unless `follow` is false) without blocking;
// anything else fails at once.
Result<Fd> open_regular_file(const fs::path& path, struct stat& st, bool follow = true) {
  Fd fd(::open(through_held(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, path));
  if (auto ok = check_regular_file(fd.get(), st, path); !ok) return std::unexpected(ok.error());
  return fd;
}

// Reads until the end of the file or until `limit` bytes are held.
Result<std::string> read_up_to(const Fd& fd, const struct stat& st, std::uint64_t limit, const fs::path& path) {
  std::string out;
  // /proc files report 0 and the file may grow: the size is only a first guess, with room
  // for the read that finds the end.
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + kBlockSize, limit)));
  while (out.size() < limit) {
    std::size_t used = out.size();
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, limit - used));
    out.resize(used + room);
    auto n = read_some(fd.get(), reinterpret_cast<unsigned char*>(out.data() + used), room, path);
    if (!n) return std::unexpected(n.error());
    out.resize(used + *n);
    if (*n == 0) break;
  }
  return out;
}

// The whole content of the open regular file, at most max_bytes of it.
Result<std::string> read_whole(const Fd& fd, const struct stat& st, std::uint64_t max_bytes, const fs::path& path) {
  auto too_large = [&] {
    return std::unexpected(AppError::io_errno(
        EFBIG, fmt::format("the file is larger than {} bytes at path {}", max_bytes, quoted(path))));
  };
  // A sparse file may claim any size: the limit is checked before anything is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // One byte past the limit is enough to tell that the file grew too long meanwhile.
  auto out = read_up_to(fd, st, max_bytes + 1, path);
  if (out && out->size() > max_bytes) return too_large();
  return out;
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_regular_file(path, st);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(*fd, st, max_bytes, path);
}

Result<std::string> read_unlinked_file_bytes(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_regular_file(path, st, false);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(*fd, st, max_bytes, path);
}

Result<std::string> read_file_prefix(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_regular_file(path, st);
  if (!fd) return std::unexpected(fd.error());
  return read_up_to(*fd, st, max_bytes, path);
}

bool is_too_large(const AppError& error) {
  return error.variant() == AppError::Variant::Io && error.sys_errno() == EFBIG;
}

Result<std::string> PinnedFolder::read_file(const std::string& name, std::uint64_t max_bytes) const {
  fs::path path = path_ / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path));
  struct stat st {};
  auto fd = open_copy_source(fd_, name.c_str(), path, false, st);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(*fd, st, max_bytes, path);
}

}  // namespace velkaro::fsx

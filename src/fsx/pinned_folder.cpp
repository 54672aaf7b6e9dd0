#include "fsx/pinned_folder.h"

#include <fcntl.h>

#include <array>

#include <fmt/format.h>

#include "error/held_folders.h"
#include "fsx/folder_internal.h"
#include "fsx/paths.h"

// PinnedFolder::read_file and PinnedFolder::write_file_atomic stand beside the code they
// share, in capped_read.cpp and atomic_write.cpp.

namespace velkaro::fsx {
using namespace detail;

namespace {

// Where the kernel says the open descriptor's folder is now.
std::optional<fs::path> real_path_of(int fd) {
  std::array<char, 4096> buf{};
  std::string link = descriptor_path(fd).native();
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace

Result<PinnedFolder> PinnedFolder::open(const fs::path& path, const fs::path& root, bool no_links) {
  auto refuse = [&] {
    return std::unexpected(
        new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to use {}", error_path(path))));
  };
  fs::path rest = plain_path(path).lexically_relative(plain_path(root));
  if (rest.empty() || *rest.begin() == "..") return refuse();
  int fd = ::open(through_held(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  PinnedFolder folder(fd, path);
  // Callers work through its /proc/self/fd name; errors then give its path.
  name_held_folder(fd, path);
  // The root itself, as the caller names it: nothing to check.
  if (rest == "." && !no_links) return folder;
  auto real = real_path_of(fd);
  if (!real) {
    // Without /proc the folder is reached again from the root, name by name, no link
    // followed on the way: a link below the root is refused even where it stays inside.
    int walked = ::open(through_held(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : rest) {
      if (walked < 0) break;
      if (part.empty() || part == ".") continue;
      int next = open_folder_at(walked, part.c_str());
      int e = errno;
      ::close(walked);
      errno = e;
      walked = next;
    }
    // The path opened as a folder a moment ago: a name that is no folder now is a link.
    if (walked < 0) return errno == ELOOP || errno == ENOTDIR ? refuse() : std::unexpected(io_error_at(errno, path));
    PinnedFolder held(walked, path);
    name_held_folder(walked, path);
    return held;
  }
  std::error_code ec;
  fs::path real_root = fs::canonical(through_held(root), ec);
  if (ec) return refuse();
  // Without links below the root, the real path is the root's followed by the same names.
  bool inside = no_links ? *real == (rest == "." ? real_root : plain_path(real_root / rest))
                         : lies_within(*real, real_root);
  if (!inside) return refuse();
  return folder;
}

Result<PinnedFolder> PinnedFolder::make(const fs::path& path, const fs::path& root) {
  if (auto there = open(path, root); there || error_code(there.error()) == ErrorCode::InvalidPath) return there;
  auto folder = open(root, root);
  if (!folder) return folder;
  for (const auto& part : plain_path(path).lexically_relative(plain_path(root))) {
    if (part.empty() || part == ".") continue;
    auto next = folder->make_folder(part.native());
    // A link on the way: followed only while it stays inside the root.
    if (!next && next.error().sys_errno() == ELOOP) next = open(folder->path() / part, root);
    if (!next) return next;
    folder = std::move(next);
  }
  return folder;
}

Result<PinnedFolder> PinnedFolder::open_folder(const std::string& name) const {
  fs::path path = path_ / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path));
  int fd = open_folder_at(fd_, name.c_str());
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  PinnedFolder held(fd, std::move(path));
  name_held_folder(fd, held.path());
  return held;
}

Result<PinnedFolder> PinnedFolder::make_folder(const std::string& name) const {
  if (is_plain_name(name) && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_error_at(errno, path_ / name));
  }
  return open_folder(name);
}

Result<std::vector<std::string>> PinnedFolder::file_names() const {
  std::vector<std::string> names;
  Listing listing(listing_fd(fd_));
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path_));
  while (const struct dirent* entry = listing.next()) {
    auto file = is_listed_file(listing, *entry, path_);
    if (!file) return std::unexpected(file.error());
    if (*file) names.emplace_back(entry->d_name);
  }
  if (errno != 0) return std::unexpected(io_error_at(errno, path_));
  return names;
}

Result<std::vector<std::string>> PinnedFolder::entry_names() const {
  Listing listing(listing_fd(fd_));
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path_));
  std::vector<std::string> names;
  while (const struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
  if (errno != 0) return std::unexpected(io_error_at(errno, path_));
  return names;
}

bool PinnedFolder::has_entry(const std::string& name) const {
  struct stat st {};
  return is_plain_name(name) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status PinnedFolder::remove(const std::string& name) const {
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path_ / name));
  if (int e = remove_at(fd_, name.c_str(), Kind::Unknown, nullptr); e != 0) {
    return std::unexpected(io_error_at(e, path_ / name));
  }
  return {};
}

Status PinnedFolder::rename_new(const std::string& from, const std::string& to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(io_error_at(EINVAL, path_ / to));
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error_at(errno, path_ / to));
  }
  return {};
}

PinnedFolder::PinnedFolder(PinnedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PinnedFolder& PinnedFolder::operator=(PinnedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      // Forgotten before the number can be given to another descriptor.
      forget_held_folder(fd_);
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PinnedFolder::~PinnedFolder() {
  if (fd_ >= 0) {
    forget_held_folder(fd_);
    ::close(fd_);
  }
}

}  // namespace velkaro::fsx

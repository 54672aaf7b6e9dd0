/*
 * Holds a folder by an O_PATH descriptor, so later calls reach the same folder even after it is
 * renamed. Handles come from a path, from a duplicated descriptor or from a step down out of a
 * held folder; entries are then listed, classified and removed relative to fd_. path_ is the name
 * given at opening, used for child paths and errors and not updated by a rename; real_path asks
 * the kernel for the current one.
 */
#include "fsx/pinned_folder.h"

#include <fcntl.h>

#include <array>
#include <climits>

#include <fmt/format.h>

#include "fsx/folder_internal.h"
#include "fsx/paths.h"

namespace velkaro::fsx {
using namespace detail;

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this test a self-move would close fd_ and then keep the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderHandle> FolderHandle::open(const fs::path& path) {
  int fd = ::open(through_held(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(fd, path);
}

Result<FolderHandle> FolderHandle::of_descriptor(int fd, fs::path path) {
  // The handle owns only this duplicate; the caller still has to close fd.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(copy, std::move(path));
}

std::optional<fs::path> FolderHandle::real_path() const {
  struct stat st {};
  // A removed folder has no links left, and the system's name for it is no path.
  if (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  std::array<char, PATH_MAX> buf{};
  const std::string link = descriptor_path(fd_).native();
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a result that fills the buffer counts as a
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

Result<FolderHandle> FolderHandle::open_folder(const std::string& name) const {
  fs::path path = path_ / name;
  // A link as the last component is refused even when it leads to a folder: O_NOFOLLOW stops at
  // the link and O_DIRECTORY rejects it.
  int fd = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(fd, std::move(path));
}

Result<std::vector<std::string>> FolderHandle::entry_names() const {
  // A descriptor of its own for the listing: "." is this folder, wherever it now is.
  Listing listing(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path_));
  std::vector<std::string> names;
  while (const struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
  // A null entry means the end or a failure, told apart by errno alone; names read before a
  // failure are dropped.
  if (errno != 0) return std::unexpected(io_error_at(errno, path_));
  return names;
}

Result<EntryKind> FolderHandle::entry_kind(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_at(errno, path_ / name));
  switch (kind_of_mode(st.st_mode)) {
    case Kind::Folder: return EntryKind::Folder;
    case Kind::Link: return EntryKind::Link;
    default: return EntryKind::Other;
  }
}

Status FolderHandle::remove_entry(const std::string& name, std::uint64_t* freed) const {
  if (int e = remove_at(fd_, name.c_str(), Kind::Unknown, freed); e != 0) {
    return std::unexpected(io_error_at(e, path_ / name));
  }
  return {};
}

}  // namespace velkaro::fsx

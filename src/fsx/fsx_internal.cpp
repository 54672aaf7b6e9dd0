/*
 * Wraps POSIX file calls so that failures come back as values carrying the path, quoted through
 * JSON so odd characters are escaped. Reads and writes retry when a signal interrupts them.
 * Descriptors are borrowed from the caller, except that the two openat helpers return new ones the
 * caller must close.
 */
#include "fsx/fsx_internal.h"

#include <fcntl.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/held_folders.h"

namespace velkaro::fsx {

namespace detail {

std::string error_path(const fs::path& path) { return display_path(path_for_errors(path)); }
std::string quoted(const fs::path& path) { return nlohmann::json(error_path(path)).dump(); }

AppError fs_error(const std::error_code& ec, const fs::path& path) {
  // On Linux both categories carry errno numbers; values from another category would be misread as
  // errno, so they keep their own code and message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_at(ec.value(), path);
  }
  return AppError::from_error_code(ec, fmt::format("{} at path {}", ec.message(), quoted(path)));
}

fs::path without_trailing_separators(const fs::path& path) {
  // Stops at one character, so "a//" becomes "a" but "///" stays "/" rather than turning empty.
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  // A write may be partial: if 4 of 10 bytes are taken, the next call offers the 6 from offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, path));
    }
    // Without this exit, done would never advance and the loop would spin.
    if (n == 0) {
      return std::unexpected(AppError::io_kind(
          IoKind::Other, fmt::format("write accepted no bytes at path {}", quoted(path))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status check_regular_file(int fd, struct stat& st, const fs::path& path) {
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_at(errno, path));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_at(EISDIR, path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io_kind(
        IoKind::InvalidInput, fmt::format("not a regular file at path {}", quoted(path))));
  }
  return {};
}

Result<std::size_t> read_some(int fd, unsigned char* buf, std::size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    // May be fewer bytes than size; only 0 means the end.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error_at(errno, path));
  }
}

bool is_dot_name(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

int open_folder_at(int parent, const char* name) {
  // O_NOFOLLOW guards just the last component, so name must hold no slash.
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Kind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR: return Kind::Folder;
    case DT_LNK: return Kind::Link;
    // Some filesystems don't report types, so the caller must stat the entry.
    case DT_UNKNOWN: return Kind::Unknown;
    default: return Kind::Other;
  }
}

Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Unlike dup, opening "." creates a separate file offset.
int listing_fd(int fd) { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace detail

}  // namespace velkaro::fsx

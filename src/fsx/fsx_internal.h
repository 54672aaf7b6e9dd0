// Private helpers shared by the sources of the file toolkit (src/fsx/*.cpp): descriptors,
// listings, error texts. Nothing outside src/fsx/ includes it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "error/app_error.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

namespace detail {

inline constexpr std::size_t kBlockSize = 64 * 1024;

// A path as error texts give it: a held folder's /proc/self/fd name is the folder's path.
std::string error_path(const fs::path& path);
std::string quoted(const fs::path& path);
AppError fs_error(const std::error_code& ec, const fs::path& path);

// Trailing separators make lstat follow a final link; they never change the named entry.
fs::path without_trailing_separators(const fs::path& path);

Status write_all(int fd, std::string_view bytes, const fs::path& path);
// Fills buf from fd; 0 at the end of the file.
Result<std::size_t> read_some(int fd, unsigned char* buf, std::size_t size, const fs::path& path);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Closes now and reports what close says; EINTR still releases the descriptor on Linux.
  int close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

// Opens the source of a copy without blocking; a folder or anything but a regular file
// fails at once. With follow false, a link there is refused instead of followed.
Result<Fd> open_copy_source(int dir, const char* name, const fs::path& from, bool follow, struct stat& st);
// The open file's status into st, when it is a regular file: a folder is EISDIR, anything
// else InvalidInput "not a regular file".
Status check_regular_file(int fd, struct stat& st, const fs::path& path);

// ---- Walks through folder handles ----------------------------------------------------
//
// Every folder below the starting one is opened relative to its parent's handle with
// O_NOFOLLOW, so a folder swapped for a link while a walk runs is never entered: the
// walk stays in the tree it started in.

bool is_dot_name(const char* name);

// The real folder `name` inside `parent`; -1 with errno (ELOOP or ENOTDIR for a link).
int open_folder_at(int parent, const char* name);

enum class Kind { Folder, Link, Other, Unknown };

Kind kind_of_dirent(unsigned char type);
Kind kind_of_mode(mode_t mode);

// A listing of an open folder; owns the descriptor it is given.
class Listing {
 public:
  explicit Listing(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (dir_ == nullptr && fd >= 0) {
      int e = errno;
      ::close(fd);
      errno = e;
    }
  }
  // A folder opened by opendir; null (with errno set) when it could not be.
  explicit Listing(DIR* dir) : dir_(dir) {}
  ~Listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  void rewind() { ::rewinddir(dir_); }
  // The next entry but "." and ".."; null at the end, or on a failure with errno set.
  const struct dirent* next() {
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir_);
      if (entry == nullptr || !is_dot_name(entry->d_name)) return entry;
    }
  }

 private:
  DIR* dir_;
};

// The listed entry is neither a folder nor a link, asked of the system when the listing
// does not tell; an entry gone since it was listed is none.
Result<bool> is_listed_file(const Listing& listing, const struct dirent& entry, const fs::path& folder);

bool is_plain_name(const std::string& name);

// A descriptor of its own for one listing of the folder: listings through one shared
// descriptor would share its position.
int listing_fd(int fd);

// SHA-256 of what is left to read of an open file.
Result<std::string> sha256_of_open_file(int fd, const fs::path& path);

}  // namespace detail
}  // namespace velkaro::fsx

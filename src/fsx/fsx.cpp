#include "fsx/fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "digest/sha256.h"
#include "error/held_folders.h"
#include "text/utf8.h"

namespace velkaro::fsx {
namespace {

constexpr int kTempAttempts = 65536;
constexpr int kCollisionsBeforeReseed = 3;
constexpr std::size_t kBlockSize = 64 * 1024;
// What one copy_file_range call is asked for; the kernel copies in its own steps.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
// Helpers of the copies of many files into one folder: the copies are the kernel's, the
// checks read both files, and a few of each overlap well on one disk.
constexpr std::size_t kCopyWorkers = 3;
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void ensure_sodium() {
  // Thread-safe and idempotent; a failure leaves the hash and random calls usable.
  static const int once = sodium_init();
  (void)once;
}

// A path as error texts give it: a held folder's /proc/self/fd name is the folder's path.
std::string error_path(const fs::path& path) { return display_path(path_for_errors(path)); }
std::string quoted(const fs::path& path) { return nlohmann::json(error_path(path)).dump(); }

AppError fs_error(const std::error_code& ec, const fs::path& path) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_at(ec.value(), path);
  }
  return AppError::from_error_code(ec, fmt::format("{} at path {}", ec.message(), quoted(path)));
}

// Trailing separators make lstat follow a final link; they never change the named entry.
fs::path without_trailing_separators(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 gen = [] {
    ensure_sodium();
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return std::mt19937_64(seed);
  }();
  return gen;
}

void reseed_from_system(std::mt19937_64& gen) {
  std::uint64_t seed = 0;
  // A short or failed read keeps the generator as it was.
  if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) gen.seed(seed);
}

std::string temp_name(std::mt19937_64& gen) {
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kNameAlphabet[pick(gen)];
  name += ".vrk-tmp";
  return name;
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, path));
    }
    if (n == 0) {
      return std::unexpected(AppError::io_kind(
          IoKind::Other, fmt::format("write accepted no bytes at path {}", quoted(path))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Fills buf from fd; 0 at the end of the file.
Result<std::size_t> read_some(int fd, unsigned char* buf, std::size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error_at(errno, path));
  }
}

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

// Copies the content of one open regular file to another: a reflink where the file
// system shares extents (FICLONE), else the kernel's own copy (copy_file_range), else a
// read and write loop where neither works between these two files.
Result<std::uint64_t> copy_content(int in, int out, std::uint64_t size, const fs::path& from, const fs::path& to) {
  if (size > 0 && ::ioctl(out, FICLONE, in) == 0) return size;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // Some file systems answer 0 at once instead of refusing: the loop below decides.
      if (total == 0 && size > 0) break;
      return total;
    }
    if (errno == EINTR) continue;
    bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                       errno == EBADF || errno == EPERM;
    if (total == 0 && unsupported) break;
    return std::unexpected(io_error_at(errno, to));
  }
  std::vector<unsigned char> buf(kBlockSize);
  for (;;) {
    auto n = read_some(in, buf.data(), buf.size(), from);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    auto w = write_all(out, {reinterpret_cast<const char*>(buf.data()), *n}, to);
    if (!w) return std::unexpected(w.error());
    total += *n;
  }
  return total;
}

// Opens the source of a copy without blocking; a folder or anything but a regular file
// fails at once. With follow false, a link there is refused instead of followed.
Result<Fd> open_copy_source(int dir, const char* name, const fs::path& from, bool follow, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  Fd in(::openat(dir, name, flags));
  if (in.get() < 0) return std::unexpected(io_error_at(errno, from));
  if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error_at(errno, from));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_at(EISDIR, from));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io_kind(
        IoKind::InvalidInput, fmt::format("not a regular file at path {}", quoted(from))));
  }
  return in;
}

// Copies one regular file's content and permission bits to a new entry `name` of the
// folder `dir`. Whatever has that name (a file or a link) is unlinked first and the copy
// is created exclusively, so a link there is never written through.
Result<std::uint64_t> copy_file_at(int src_dir, const char* src_name, const fs::path& from, bool follow,
                                   int dir, const char* name, const fs::path& to) {
  struct stat st {};
  auto in = open_copy_source(src_dir, src_name, from, follow, st);
  if (!in) return std::unexpected(in.error());
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return std::unexpected(io_error_at(errno, to));
  mode_t mode = st.st_mode & 07777;
  Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(io_error_at(errno, to));
  auto total = copy_content(in->get(), out.get(), static_cast<std::uint64_t>(st.st_size), from, to);
  if (!total) {
    ::unlinkat(dir, name, 0);
    return total;
  }
  // The umask narrowed the creation mode; the copy keeps the source's bits.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(io_error_at(errno, to));
  if (int e = out.close(); e != 0) return std::unexpected(io_error_at(e, to));
  return total;
}

// The folder of a path, held for creating entries in it: links on the way are followed,
// as the caller names the folder.
Result<Fd> open_parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_at(errno, path));
  return dir;
}

// copy_file_at for whole paths: the source's links followed, the target's last name never.
Result<std::uint64_t> copy_file_fresh(const fs::path& from, const fs::path& to) {
  fs::path target = without_trailing_separators(to);
  auto dir = open_parent_folder(target);
  if (!dir) return std::unexpected(dir.error());
  return copy_file_at(AT_FDCWD, from.c_str(), from, true, dir->get(), target.filename().c_str(), to);
}

AppError walk_error(const fs::path& path, int errnum) {
  return new_coded_error(ErrorCode::Io, fmt::format("IO error for operation on {}: {}",
                                                    error_path(path), errno_text(errnum)));
}

// ---- Walks through folder handles ----------------------------------------------------
//
// Every folder below the starting one is opened relative to its parent's handle with
// O_NOFOLLOW, so a folder swapped for a link while a walk runs is never entered: the
// walk stays in the tree it started in.

bool is_dot_name(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// The real folder `name` inside `parent`; -1 with errno (ELOOP or ENOTDIR for a link).
int open_folder_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

enum class Kind { Folder, Link, Other, Unknown };

Kind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_DIR: return Kind::Folder;
    case DT_LNK: return Kind::Link;
    case DT_UNKNOWN: return Kind::Unknown;
    default: return Kind::Other;
  }
}

Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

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
Result<bool> is_listed_file(const Listing& listing, const struct dirent& entry, const fs::path& folder) {
  Kind kind = kind_of_dirent(entry.d_type);
  if (kind == Kind::Unknown) {
    struct stat st {};
    if (::fstatat(listing.fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(io_error_at(errno, folder / entry.d_name));
    }
    kind = kind_of_mode(st.st_mode);
  }
  return kind == Kind::Other;
}

void tally_folder(int fd, TreeTally& tally) {
  Listing listing(fd);
  if (!listing.is_open()) return;
  while (const struct dirent* entry = listing.next()) {
    Kind kind = kind_of_dirent(entry->d_type);
    struct stat st {};
    bool have_status = false;
    if (kind == Kind::Unknown) {
      if (::fstatat(listing.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = kind_of_mode(st.st_mode);
      have_status = true;
    }
    if (kind == Kind::Folder) {
      int child = open_folder_at(listing.fd(), entry->d_name);
      if (child >= 0) tally_folder(child, tally);
      continue;
    }
    if (kind == Kind::Link) continue;
    // Counted even when its length cannot be read, as a listing alone would count it.
    ++tally.files;
    if (!have_status && ::fstatat(listing.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind_of_mode(st.st_mode) == Kind::Other) tally.bytes += static_cast<std::uint64_t>(st.st_size);
  }
}

// Unlinks an entry that is not a folder, adding its length to *freed (a link adds
// nothing); 0 or an errno value, EISDIR when it is a folder.
int unlink_entry(int parent, const char* name, std::uint64_t* freed) {
  std::uint64_t length = 0;
  if (freed != nullptr) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    Kind kind = kind_of_mode(st.st_mode);
    if (kind == Kind::Folder) return EISDIR;
    if (kind == Kind::Other) length = static_cast<std::uint64_t>(st.st_size);
  }
  if (::unlinkat(parent, name, 0) != 0) return errno == ENOENT ? 0 : errno;
  if (freed != nullptr) *freed += length;
  return 0;
}

int remove_at(int parent, const char* name, Kind kind, std::uint64_t* freed);

// Empties and removes the real folder `name` of `parent`; 0 or an errno value.
int remove_folder_at(int parent, const char* name, std::uint64_t* freed) {
  int fd = open_folder_at(parent, name);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // No longer a folder (a link or a file now): the entry itself goes, nothing behind it.
    if (errno == ELOOP || errno == ENOTDIR) return unlink_entry(parent, name, freed);
    return errno;
  }
  Listing listing(fd);
  if (!listing.is_open()) return errno;
  // Entries are removed while the folder is read; a file system that then skips some
  // gets another pass.
  for (int pass = 0;; ++pass) {
    bool removed_any = false;
    while (const struct dirent* entry = listing.next()) {
      if (int e = remove_at(listing.fd(), entry->d_name, kind_of_dirent(entry->d_type), freed); e != 0) return e;
      removed_any = true;
    }
    if (errno != 0) return errno;
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY || !removed_any || pass == 2) return errno;
    listing.rewind();
  }
}

// Removes one entry of `parent` of the kind its listing gave; 0 or an errno value.
int remove_at(int parent, const char* name, Kind kind, std::uint64_t* freed) {
  if (kind == Kind::Unknown) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    kind = kind_of_mode(st.st_mode);
  }
  if (kind == Kind::Folder) return remove_folder_at(parent, name, freed);
  int e = unlink_entry(parent, name, freed);
  // A folder since it was listed.
  if (e == EISDIR) return remove_folder_at(parent, name, freed);
  return e;
}

// One folder of copy_tree through handles on both sides: each entry in listing order, a
// folder's contents right after it. Below the source no link is followed; in the target a
// link where a folder or file goes is never entered or written through.
Status copy_level_at(int from_fd, const fs::path& from, int to_fd, const fs::path& to, std::uint64_t& total) {
  Listing listing(::dup(from_fd));
  if (!listing.is_open()) return std::unexpected(walk_error(from, errno));
  while (const struct dirent* entry = listing.next()) {
    const char* name = entry->d_name;
    Kind kind = kind_of_dirent(entry->d_type);
    if (kind == Kind::Unknown) {
      struct stat st {};
      if (::fstatat(listing.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(walk_error(from / name, errno));
      kind = kind_of_mode(st.st_mode);
      // Only regular files are copied among the others.
      if (kind == Kind::Other && !S_ISREG(st.st_mode)) continue;
    } else if (kind == Kind::Other && entry->d_type != DT_REG) {
      continue;  // FIFOs, sockets and devices are not copied
    }
    if (kind == Kind::Link) continue;
    fs::path source = from / name;
    fs::path dest = to / name;
    if (kind == Kind::Folder) {
      if (::mkdirat(to_fd, name, 0777) != 0 && errno != EEXIST) return std::unexpected(io_error_at(errno, dest));
      Fd sub_from(open_folder_at(listing.fd(), name));
      if (sub_from.get() < 0) {
        // Swapped for a link or a file since it was listed: nothing to follow.
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return std::unexpected(walk_error(source, errno));
      }
      Fd sub_to(open_folder_at(to_fd, name));
      if (sub_to.get() < 0) return std::unexpected(io_error_at(errno, dest));
      if (auto r = copy_level_at(sub_from.get(), source, sub_to.get(), dest, total); !r) return r;
      continue;
    }
    auto n = copy_file_at(listing.fd(), name, source, false, to_fd, name, dest);
    if (!n) {
      // Swapped for a link since it was listed: links are not copied.
      if (n.error().sys_errno() == ELOOP) continue;
      return std::unexpected(n.error());
    }
    total += *n;
  }
  if (errno != 0) return std::unexpected(walk_error(from, errno));
  return {};
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_home_folder(const fs::path& path) {
  auto home = home_folder();
  if (!home) return false;
  return without_trailing_separators(path.lexically_normal()) ==
         without_trailing_separators(home->lexically_normal());
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fs_error(ec, folder));
  if (folder.is_relative()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(AppError::from_error_code(ec, ec.message()));
    folder = cwd / folder;
  }

  std::mt19937_64 gen(thread_generator()());
  fs::path tmp;
  int fd = -1;
  bool reseeded = false;
  for (int attempt = 0; attempt < kTempAttempts;) {
    if (attempt == kCollisionsBeforeReseed && !reseeded) {
      reseed_from_system(gen);
      reseeded = true;
    }
    tmp = folder / temp_name(gen);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected(io_error_at(errno, tmp));
    ++attempt;
  }
  if (fd < 0) {
    return std::unexpected(AppError::io_kind(
        IoKind::AlreadyExists,
        fmt::format("too many temporary files exist at path {}", quoted(folder))));
  }
  Fd file(fd);
  if (auto w = write_all(file.get(), bytes, tmp); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // Closed before the rename so that a late write error (network file systems report
  // them here) keeps the old target instead of installing a short file.
  if (int e = file.close(); e != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(io_error_at(e, tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    // Named, so that a folder standing where the file goes says which one.
    return std::unexpected(io_error_at(e, target));
  }
  return {};
}

namespace {

// Opens a regular file (links followed) without blocking; anything else fails at once.
Result<Fd> open_regular_file(const fs::path& path, struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, path));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_at(errno, path));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_at(EISDIR, path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io_kind(
        IoKind::InvalidInput, fmt::format("not a regular file at path {}", quoted(path))));
  }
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

}  // namespace

namespace {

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

Result<std::string> read_file_prefix(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto fd = open_regular_file(path, st);
  if (!fd) return std::unexpected(fd.error());
  return read_up_to(*fd, st, max_bytes, path);
}

bool is_too_large(const AppError& error) {
  return error.variant() == AppError::Variant::Io && error.sys_errno() == EFBIG;
}

fs::path append_to_file_name(const fs::path& path, std::string_view suffix) {
  // The bytes of the name are kept as they are: replacing invalid UTF-8 would let two
  // different files share one sibling name.
  const std::string& s = path.native();
  std::size_t end = s.size();
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end > 0 && s[end - 1] == '.' && (end == 1 || s[end - 2] == '/')) {
      --end;  // a "." component names no file
      continue;
    }
    break;
  }
  std::size_t start = s.rfind('/', end == 0 ? 0 : end - 1);
  start = (start == std::string::npos || end == 0) ? 0 : start + 1;
  if (end == 0 || s.compare(start, end - start, "..") == 0) return path / std::string(suffix);
  return fs::path(s.substr(0, end) + std::string(suffix));
}

Status check_removable_path(const fs::path& path) {
  auto refuse = [&] {
    return std::unexpected(new_coded_error(
        ErrorCode::InvalidPath, fmt::format("refusing to delete {}", error_path(path))));
  };
  if (!path.is_absolute()) return refuse();
  int names = 0;
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") return refuse();
    ++names;
  }
  if (names < 2 || is_home_folder(path)) return refuse();
  return {};
}

Status remove_path(const fs::path& path) {
  if (auto ok = check_removable_path(path); !ok) return ok;
  fs::path p = without_trailing_separators(path);
  // The checks leave an absolute path of two names or more without "." or "..": it has
  // a parent and a last name. The parent is taken as the caller names it, links followed.
  Fd parent(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  std::string name = p.filename().native();
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  if (int e = remove_at(parent.get(), name.c_str(), kind_of_mode(st.st_mode), nullptr); e != 0) {
    return std::unexpected(io_error_at(e, path));
  }
  return {};
}

Status replace_dir(const fs::path& source, const fs::path& target) {
  if (auto ok = check_removable_path(target); !ok) return ok;
  fs::path fresh = append_to_file_name(target, ".vrk-new");
  fs::path old = append_to_file_name(target, ".vrk-old");
  fs::path dest = without_trailing_separators(target);
  // Leftovers of an interrupted earlier replacement: an old copy whose folder is gone is
  // the only copy of it and goes back first.
  struct stat there {};
  if (::lstat(dest.c_str(), &there) != 0 && errno == ENOENT && ::lstat(old.c_str(), &there) == 0 &&
      ::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error_at(errno, old));
  }
  if (auto r = remove_path(fresh); !r) return r;
  if (auto r = remove_path(old); !r) return r;
  if (auto r = copy_tree(source, fresh); !r) return std::unexpected(r.error());

  if (path_exists(dest) && ::rename(dest.c_str(), old.c_str()) != 0) {
    return std::unexpected(io_error_at(errno, target));
  }
  if (::rename(fresh.c_str(), dest.c_str()) != 0) {
    AppError first = io_error_at(errno, fresh);
    struct stat st {};
    if (::lstat(old.c_str(), &st) == 0 && ::rename(old.c_str(), dest.c_str()) != 0) {
      return std::unexpected(io_error_at(errno, old));
    }
    return std::unexpected(first);
  }
  return remove_path(old);
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(without_trailing_separators(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t dir_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return tally_tree(path).bytes;
}

TreeTally tally_tree(const fs::path& folder) {
  TreeTally tally;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) tally_folder(fd, tally);
  return tally;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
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
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(fd, path);
}

Result<FolderHandle> FolderHandle::of_descriptor(int fd, fs::path path) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(copy, std::move(path));
}

std::optional<fs::path> FolderHandle::real_path() const {
  struct stat st {};
  // A removed folder has no links left, and the system's name for it is no path.
  if (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  std::array<char, PATH_MAX> buf{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd_);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

Result<FolderHandle> FolderHandle::open_folder(const std::string& name) const {
  fs::path path = path_ / name;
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

Status for_each_entry(const fs::path& folder, MissingFolder missing,
                      const std::function<int(int folder_fd, const struct dirent& entry)>& each) {
  Listing listing(::opendir(folder.c_str()));
  if (!listing.is_open()) {
    if (missing == MissingFolder::IsEmpty && (errno == ENOENT || errno == ENOTDIR)) return {};
    return std::unexpected(io_error_at(errno, folder));
  }
  while (const struct dirent* entry = listing.next()) {
    if (int e = each(listing.fd(), *entry); e != 0) return std::unexpected(io_error_at(e, folder));
  }
  if (errno != 0) return std::unexpected(io_error_at(errno, folder));
  return {};
}

Result<std::vector<fs::path>> list_files(const fs::path& folder) {
  std::vector<fs::path> out;
  Listing listing(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) {
    // No folder there: nothing in it.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(io_error_at(errno, folder));
  }
  while (const struct dirent* entry = listing.next()) {
    auto file = is_listed_file(listing, *entry, folder);
    if (!file) return std::unexpected(file.error());
    if (*file) out.push_back(folder / entry->d_name);
  }
  // A listing that stops on an error is no complete answer.
  if (errno != 0) return std::unexpected(io_error_at(errno, folder));
  return out;
}

bool ends_with_dot_or_space(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == ' ');
}

Result<std::string> check_file_name(std::string_view name) {
  auto bad = [&] {
    return std::unexpected(new_coded_error(
        ErrorCode::InvalidPath, fmt::format("bad package file name {}", utf8_lossy(name))));
  };
  if (name.empty()) return bad();
  std::u32string cps = utf8_to_code_points(name);
  constexpr std::u32string_view kForbidden = U"/\\:*?\"<>|";
  for (char32_t c : cps) {
    if (c < 32 || (c >= 127 && c <= 159)) return bad();
    if (kForbidden.find(c) != std::u32string_view::npos) return bad();
  }
  if (ends_with_dot_or_space(name)) return bad();

  // Windows reserves device names whatever the extension or letter case.
  std::u32string stem = cps.substr(0, cps.find(U'.'));
  while (!stem.empty() && is_unicode_white_space(stem.back())) stem.pop_back();
  std::string lower = ascii_lower(code_points_to_utf8(stem));
  static constexpr std::array<std::string_view, 22> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (std::string_view r : kReserved) {
    if (lower == r) return bad();
  }
  return std::string(name);
}

namespace {

// SHA-256 of what is left to read of an open file.
Result<std::string> sha256_of_open_file(int fd, const fs::path& path) {
  Sha256Stream digest;
  std::vector<unsigned char> buf(kBlockSize);
  for (;;) {
    auto n = read_some(fd, buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(buf.data(), *n);
  }
  return digest.hex_digest();
}

}  // namespace

Result<std::string> sha256_file(const fs::path& path) {
  // Non-blocking and regular files only: a FIFO or a device would never end the read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_at(errno, path));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_at(EISDIR, path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::io_kind(
        IoKind::InvalidInput, fmt::format("not a regular file at path {}", quoted(path))));
  }
  return sha256_of_open_file(fd.get(), path);
}

bool same_file_content(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_size != sb.st_size) return false;
  auto ha = sha256_file(a);
  if (!ha) return false;
  auto hb = sha256_file(b);
  return hb && *ha == *hb;
}

Status copy_file_verified(const fs::path& source, const fs::path& target,
                          std::optional<std::string_view> expected_sha256) {
  fs::path part = append_to_file_name(target, ".part");
  auto fail = [&](AppError error) {
    ::unlink(part.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto copied = copy_file_fresh(source, part); !copied) return fail(copied.error());
  bool good = false;
  if (expected_sha256) {
    auto actual = sha256_file(part);
    good = actual && !actual->empty() && iequals_ascii(*actual, trim_white_space(*expected_sha256));
  } else {
    good = same_file_content(source, part);
  }
  if (!good) {
    return fail(new_coded_error(ErrorCode::ChecksumMismatch,
                                fmt::format("the copy of {} differs", error_path(source))));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(io_error_at(errno, target));
  return {};
}

Result<std::uint64_t> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(fs_error(ec, target));
  // The source itself is followed when it is a link; nothing below it is.
  Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return std::unexpected(walk_error(source, errno));
  // A link in place of the target folder is refused, not written through.
  Fd to(::open(without_trailing_separators(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return std::unexpected(io_error_at(errno, target));
  std::uint64_t total = 0;
  if (auto r = copy_level_at(from.get(), source, to.get(), target, total); !r) return std::unexpected(r.error());
  return total;
}

Status copy_path(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::is_directory(source, ec)) {
    if (auto r = copy_tree(source, target); !r) return std::unexpected(r.error());
    return {};
  }
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fs_error(ec, parent));
  }
  if (auto r = copy_file_fresh(source, target); !r) return std::unexpected(r.error());
  return {};
}

namespace {

// The two open files hold the same bytes: compared block by block, not through digests.
bool same_bytes(int a, int b, const fs::path& path_a, const fs::path& path_b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  constexpr std::size_t kCompareBlock = 1024 * 1024;
  std::vector<unsigned char> left(kCompareBlock), right(kCompareBlock);
  for (;;) {
    auto n = read_some(a, left.data(), left.size(), path_a);
    if (!n) return false;
    // The other file in pieces of the same length: a short read is read on.
    std::size_t got = 0;
    while (got < *n) {
      auto m = read_some(b, right.data() + got, *n - got, path_b);
      if (!m || *m == 0) return false;
      got += *m;
    }
    if (*n == 0) {
      unsigned char extra;
      auto m = read_some(b, &extra, 1, path_b);
      return m && *m == 0;
    }
    if (std::memcmp(left.data(), right.data(), *n) != 0) return false;
  }
}

// A file to copy: its name in an open folder (AT_FDCWD with the whole path), and whether
// a link there is followed.
struct CopySource {
  int dir = AT_FDCWD;
  std::string name;
  fs::path path;  // for messages
  bool follow = true;
};

// One file of copy_files_verified_into: copied to <name>.part in the folder and checked
// against its source. Leaves no ".part" behind on failure.
Status copy_one_verified(const CopySource& source, const std::string& name, int dir, const fs::path& folder) {
  std::string part = name + ".part";
  fs::path part_path = folder / part;
  auto fail = [&](AppError error) {
    ::unlinkat(dir, part.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto copied = copy_file_at(source.dir, source.name.c_str(), source.path, source.follow, dir, part.c_str(), part_path);
  if (!copied) return fail(copied.error());
  Fd original(::openat(source.dir, source.name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (source.follow ? 0 : O_NOFOLLOW)));
  Fd copy(::openat(dir, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (original.get() < 0 || copy.get() < 0 ||
      !same_bytes(original.get(), copy.get(), source.path, part_path)) {
    return fail(new_coded_error(ErrorCode::ChecksumMismatch,
                                fmt::format("the copy of {} differs", error_path(source.path))));
  }
  return {};
}

}  // namespace

namespace {

// Runs work(i) for every item on a few helper threads, ahead of finish(i), which runs on
// the caller's thread in item order. The first failure of either ends it: no later item
// is finished, and discard(i) is called for each later item whose work succeeded.
Status run_ahead(std::size_t count, const std::function<Status(std::size_t)>& work,
                 const std::function<Status(std::size_t)>& finish, const std::function<void(std::size_t)>& discard) {
  std::size_t workers = std::min<std::size_t>(kCopyWorkers, count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto r = work(i); !r) return r;
      if (auto r = finish(i); !r) return r;
    }
    return {};
  }
  struct Slot {
    bool done = false;
    std::optional<AppError> error;
  };
  std::vector<Slot> slots(count);
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t next = 0;
  bool stop = false;
  auto helper = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mutex);
        if (stop || next >= count) return;
        i = next++;
      }
      Status r = work(i);
      {
        std::lock_guard lock(mutex);
        slots[i].done = true;
        if (!r) slots[i].error = r.error();
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < workers; ++t) threads.emplace_back(helper);
  Status outcome;
  std::size_t finished = 0;
  for (; finished < count; ++finished) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return slots[finished].done; });
    if (slots[finished].error) {
      outcome = std::unexpected(*slots[finished].error);
      break;
    }
    lock.unlock();
    if (auto r = finish(finished); !r) {
      outcome = r;
      break;
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = finished + 1; i < count; ++i) {
    if (slots[i].done && !slots[i].error) discard(i);
  }
  return outcome;
}

// The files that name an entry, without trailing separators.
std::vector<fs::path> named_files(const std::vector<fs::path>& files) {
  std::vector<fs::path> items;
  for (const auto& file : files) {
    fs::path p = without_trailing_separators(file);
    fs::path name = p.filename();
    if (!name.empty() && name != "." && name != "..") items.push_back(std::move(p));
  }
  return items;
}

}  // namespace

namespace {

std::vector<CopySource> sources_of(const std::vector<fs::path>& files) {
  std::vector<CopySource> out;
  for (auto& p : named_files(files)) out.push_back({AT_FDCWD, p.native(), p, true});
  return out;
}

std::vector<CopySource> sources_in(const PinnedFolder& from, const std::vector<std::string>& names) {
  std::vector<CopySource> out;
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    out.push_back({from.fd(), name, from.path() / name, false});
  }
  return out;
}

std::string target_name(const CopySource& source) { return source.path.filename().native(); }

// A copy of two items to one name: the later replaces the earlier, so they go in turn.
bool names_repeat(const std::vector<CopySource>& items, bool with_parts) {
  std::unordered_set<std::string> names;
  bool repeated = false;
  for (const auto& item : items) repeated = !names.insert(target_name(item)).second || repeated;
  if (with_parts) {
    for (const auto& item : items) repeated = repeated || names.contains(target_name(item) + ".part");
  }
  return repeated;
}

// Links in a pinned source are not copies to make: passed over like copy_tree does.
Result<std::uint64_t> copy_sources_into(const std::vector<CopySource>& items, int dir, const fs::path& folder,
                                        bool skip_links) {
  std::vector<std::uint64_t> bytes(items.size());
  auto copy = [&](std::size_t i) -> Status {
    std::string name = target_name(items[i]);
    auto n = copy_file_at(items[i].dir, items[i].name.c_str(), items[i].path, items[i].follow, dir, name.c_str(),
                          folder / name);
    if (!n) {
      if (skip_links && n.error().sys_errno() == ELOOP) return {};
      return std::unexpected(n.error());
    }
    bytes[i] = *n;
    return {};
  };
  std::uint64_t total = 0;
  Status done;
  if (names_repeat(items, false)) {
    for (std::size_t i = 0; i < items.size() && done; ++i) {
      done = copy(i);
      if (done) total += bytes[i];
    }
  } else {
    done = run_ahead(
        items.size(), copy, [&](std::size_t i) -> Status {
          total += bytes[i];
          return {};
        },
        [](std::size_t) {});
  }
  if (!done) return std::unexpected(done.error());
  return total;
}

Status copy_sources_verified_into(const std::vector<CopySource>& items, int dir, const fs::path& folder) {
  auto part_of = [&](std::size_t i) { return target_name(items[i]) + ".part"; };
  auto copy = [&](std::size_t i) { return copy_one_verified(items[i], target_name(items[i]), dir, folder); };
  auto place = [&](std::size_t i) -> Status {
    std::string name = target_name(items[i]);
    std::string part = part_of(i);
    if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
      AppError error = io_error_at(errno, folder / name);
      ::unlinkat(dir, part.c_str(), 0);
      return std::unexpected(std::move(error));
    }
    return {};
  };
  // Copies made ahead of a failure are not placed.
  auto discard = [&](std::size_t i) { ::unlinkat(dir, part_of(i).c_str(), 0); };

  // Where one item's name or ".part" name is another item's name, the copies must not
  // overlap: they go one after the other.
  if (names_repeat(items, true)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = copy(i); !r) return r;
      if (auto r = place(i); !r) return r;
    }
    return {};
  }
  // The renames stay in item order: what is in place after a failure is what a plain
  // loop leaves.
  return run_ahead(items.size(), copy, place, discard);
}

}  // namespace

Result<std::uint64_t> copy_files_into(const std::vector<fs::path>& files, const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_at(errno, folder));
  return copy_sources_into(sources_of(files), dir.get(), folder, false);
}

Status copy_files_verified_into(const std::vector<fs::path>& files, const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_at(errno, folder));
  return copy_sources_verified_into(sources_of(files), dir.get(), folder);
}

Result<std::uint64_t> copy_files_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                      const PinnedFolder& into) {
  return copy_sources_into(sources_in(from, names), into.fd(), into.path(), true);
}

Status copy_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                const PinnedFolder& into) {
  return copy_sources_verified_into(sources_in(from, names), into.fd(), into.path());
}

Status stage_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                 const PinnedFolder& into) {
  std::vector<CopySource> items = sources_in(from, names);
  const int dir = into.fd();
  auto part_of = [&](std::size_t i) { return target_name(items[i]) + ".part"; };
  auto copy = [&](std::size_t i) { return copy_one_verified(items[i], target_name(items[i]), dir, into.path()); };
  auto discard = [&](std::size_t i) { ::unlinkat(dir, part_of(i).c_str(), 0); };
  Status done;
  if (names_repeat(items, true)) {
    for (std::size_t i = 0; i < items.size() && done; ++i) done = copy(i);
  } else {
    done = run_ahead(items.size(), copy, [](std::size_t) -> Status { return {}; }, [](std::size_t) {});
  }
  if (!done) {
    for (std::size_t i = 0; i < items.size(); ++i) discard(i);
  }
  return done;
}

namespace {

// The path lexically normal, without a trailing separator.
fs::path plain_path(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Both real paths: a component-wise prefix test.
bool lies_within(const fs::path& real, const fs::path& root) {
  auto p = real.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

// Where the kernel says the open descriptor's folder is now.
std::optional<fs::path> real_path_of(int fd) {
  std::array<char, 4096> buf{};
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A descriptor of its own for one listing of the folder: listings through one shared
// descriptor would share its position.
int listing_fd(int fd) { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

Result<PinnedFolder> PinnedFolder::open(const fs::path& path, const fs::path& root, bool no_links) {
  auto refuse = [&] {
    return std::unexpected(
        new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to use {}", error_path(path))));
  };
  fs::path rest = plain_path(path).lexically_relative(plain_path(root));
  if (rest.empty() || *rest.begin() == "..") return refuse();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    int walked = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  fs::path real_root = fs::canonical(root, ec);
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

Status copy_file_verified(const fs::path& source, const PinnedFolder& into, const std::string& name,
                          std::optional<std::string_view> expected_sha256) {
  const fs::path target = into.path() / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, target));
  const int dir = into.fd();
  const std::string part = name + ".part";
  auto fail = [&](AppError error) {
    ::unlinkat(dir, part.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (expected_sha256) {
    auto copied = copy_file_at(AT_FDCWD, source.c_str(), source, true, dir, part.c_str(), into.path() / part);
    if (!copied) return fail(copied.error());
    Fd copy(::openat(dir, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    auto actual = copy.get() < 0 ? Result<std::string>(std::unexpected(io_error_at(errno, into.path() / part)))
                                 : sha256_of_open_file(copy.get(), into.path() / part);
    if (!actual || actual->empty() || !iequals_ascii(*actual, trim_white_space(*expected_sha256))) {
      return fail(new_coded_error(ErrorCode::ChecksumMismatch,
                                  fmt::format("the copy of {} differs", error_path(source))));
    }
  } else if (auto checked = copy_one_verified({AT_FDCWD, source.native(), source, true}, name, dir, into.path());
             !checked) {
    return checked;
  }
  if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) return fail(io_error_at(errno, target));
  return {};
}

Status PinnedFolder::rename_new(const std::string& from, const std::string& to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(io_error_at(EINVAL, path_ / to));
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error_at(errno, path_ / to));
  }
  return {};
}

Result<std::string> PinnedFolder::read_file(const std::string& name, std::uint64_t max_bytes) const {
  fs::path path = path_ / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path));
  struct stat st {};
  auto fd = open_copy_source(fd_, name.c_str(), path, false, st);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(*fd, st, max_bytes, path);
}

Status PinnedFolder::write_file_atomic(const std::string& name, std::string_view bytes) const {
  fs::path target = path_ / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, target));
  std::mt19937_64 gen(thread_generator()());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0;) {
    if (attempt == kCollisionsBeforeReseed) reseed_from_system(gen);
    tmp = temp_name(gen);
    fd = ::openat(fd_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected(io_error_at(errno, path_ / tmp));
    ++attempt;
  }
  if (fd < 0) {
    return std::unexpected(AppError::io_kind(
        IoKind::AlreadyExists, fmt::format("too many temporary files exist at path {}", quoted(path_))));
  }
  Fd file(fd);
  auto drop = [&](AppError error) {
    ::unlinkat(fd_, tmp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto w = write_all(file.get(), bytes, path_ / tmp); !w) return drop(w.error());
  if (int e = file.close(); e != 0) return drop(io_error_at(e, path_ / tmp));
  if (::renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) return drop(io_error_at(errno, target));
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

Result<std::uint64_t> copy_tree(const PinnedFolder& from, const PinnedFolder& into) {
  Fd listed(listing_fd(from.fd()));
  if (listed.get() < 0) return std::unexpected(walk_error(from.path(), errno));
  std::uint64_t total = 0;
  if (auto r = copy_level_at(listed.get(), from.path(), into.fd(), into.path(), total); !r) {
    return std::unexpected(r.error());
  }
  return total;
}

Status copy_entry(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                  const std::string& target_name) {
  fs::path source = from.path() / name;
  fs::path target = into.path() / target_name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, source));
  if (!is_plain_name(target_name)) return std::unexpected(io_error_at(EINVAL, target));
  struct stat st {};
  if (::fstatat(from.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_at(errno, source));
  if (S_ISDIR(st.st_mode)) {
    auto sub = into.make_folder(target_name);
    if (!sub) return std::unexpected(sub.error());
    auto inner = from.open_folder(name);
    if (!inner) return std::unexpected(inner.error());
    if (auto r = copy_tree(*inner, *sub); !r) return std::unexpected(r.error());
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::array<char, 4096> buf{};
    ssize_t n = ::readlinkat(from.fd(), name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(io_error_at(errno, source));
    if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(io_error_at(ENAMETOOLONG, source));
    std::string link(buf.data(), static_cast<std::size_t>(n));
    struct stat there {};
    if (::fstatat(into.fd(), target_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(there.st_mode) &&
        ::unlinkat(into.fd(), target_name.c_str(), 0) != 0) {
      return std::unexpected(io_error_at(errno, target));
    }
    if (::symlinkat(link.c_str(), into.fd(), target_name.c_str()) != 0) return std::unexpected(io_error_at(errno, target));
    return {};
  }
  auto n = copy_file_at(from.fd(), name.c_str(), source, false, into.fd(), target_name.c_str(), target);
  if (!n) return std::unexpected(n.error());
  return {};
}

Status settle_replaced_dir(const PinnedFolder& parent, const std::string& name) {
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, parent.path() / name));
  const std::string old = name + ".vrk-old";
  // A replacement leaves only folders; anything else under these names is not its own.
  auto folder_at = [&](const std::string& entry) -> Result<bool> {
    struct stat st {};
    if (::fstatat(parent.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(st.st_mode);
    if (errno == ENOENT) return false;
    return std::unexpected(io_error_at(errno, parent.path() / entry));
  };
  auto old_folder = folder_at(old);
  if (!old_folder) return std::unexpected(old_folder.error());
  if (*old_folder) {
    auto current = folder_at(name);
    if (!current) return std::unexpected(current.error());
    if (!parent.has_entry(name)) {
      // Killed between the two renames: the old content is under this name only.
      if (auto back = parent.rename_new(old, name); !back) return back;
    } else if (*current) {
      if (auto r = parent.remove(old); !r) return r;
    }
  }
  // Unfinished, or never swapped in: never the only copy.
  auto fresh = folder_at(name + ".vrk-new");
  if (!fresh) return std::unexpected(fresh.error());
  return *fresh ? parent.remove(name + ".vrk-new") : Status{};
}

Status replace_dir(const PinnedFolder& source, const PinnedFolder& parent, const std::string& name) {
  fs::path target = parent.path() / name;
  if (auto ok = check_removable_path(target); !ok) return ok;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, target));
  std::string fresh = name + ".vrk-new";
  std::string old = name + ".vrk-old";
  if (auto r = settle_replaced_dir(parent, name); !r) return r;
  auto made = parent.make_folder(fresh);
  if (!made) return std::unexpected(made.error());
  if (auto r = copy_tree(source, *made); !r) return std::unexpected(r.error());

  if (parent.has_entry(name) && ::renameat(parent.fd(), name.c_str(), parent.fd(), old.c_str()) != 0) {
    return std::unexpected(io_error_at(errno, target));
  }
  if (::renameat(parent.fd(), fresh.c_str(), parent.fd(), name.c_str()) != 0) {
    AppError first = io_error_at(errno, parent.path() / fresh);
    if (parent.has_entry(old) && ::renameat(parent.fd(), old.c_str(), parent.fd(), name.c_str()) != 0) {
      return std::unexpected(io_error_at(errno, parent.path() / old));
    }
    return std::unexpected(first);
  }
  return parent.remove(old);
}

Status remove_path_at_once(const fs::path& path) {
  if (auto ok = check_removable_path(path); !ok) return ok;
  fs::path p = without_trailing_separators(path);
  // Taken as the caller names it, links followed, as remove_path does.
  fs::path parent_path = p.parent_path();
  auto parent = PinnedFolder::open(parent_path, parent_path);
  if (!parent) {
    int e = parent.error().sys_errno();
    if (e == ENOENT || e == ENOTDIR) return {};
    return std::unexpected(parent.error());
  }
  std::string name = p.filename().native();
  std::string doomed = name + ".vrk-new";
  if (auto r = parent->remove(doomed); !r) return r;
  if (!parent->has_entry(name)) return {};
  if (auto r = parent->rename_new(name, doomed); !r) return r;
  return parent->remove(doomed);
}

double unix_seconds(const std::timespec& time) {
  if (time.tv_sec < 0) return 0.0;
  auto ticks = static_cast<std::int64_t>(time.tv_nsec) / 100;  // 100 ns steps
  return static_cast<double>(time.tv_sec) + static_cast<double>(ticks * 100) / 1e9;
}

double now_unix_seconds() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return unix_seconds(now);
}

}  // namespace velkaro::fsx

// Preloaded into a program under test (LD_PRELOAD): counts the calls that change files
// below one folder (or a few), in the order the process makes them over all its threads,
// and at the chosen one either kills the process with SIGKILL as it enters the call,
// before the call happens, or fails the call with an error instead of making it.
//
//   KILL_AT_ROOT    the folder whose files count (an absolute path, no link in it), or
//                   several such folders separated by ':' (a change across two disks)
//   KILL_AT_CALL    the 1-based number of the call to act at; 0 or unset only counts
//   KILL_AT_LOG     a file that gets "<number> <call> <path>" for every counted call, with
//                   " KILL", " EIO" or " ENOSPC" after a call that was killed or failed
//   KILL_AT_ACTION  what happens at the chosen call:
//                     kill    (the default) SIGKILL
//                     EIO     the one call fails with EIO; every other call runs
//                     ENOSPC  the call fails with ENOSPC and the disk stays full: every
//                             later call below the root that would take space (a write,
//                             a copy, fallocate, creating a file, folder or link) fails
//                             the same way; renames, unlinks and reads still work
//                     pause   the process waits before the call: it makes the file
//                             KILL_AT_PAUSE + ".reached", then waits until KILL_AT_PAUSE
//                             exists (a minute at most) and makes the call
//                     EPERM   a fault that lasts: the entry the chosen call names (its
//                             path, the target's of a rename) cannot be changed from then
//                             on, as an immutable file or a folder one may not write to:
//                             every changing call on it or below it fails with EPERM, a
//                             rename from it too
//                     EROFS   a fault that lasts: from the chosen call on, every changing
//                             call below KILL_AT_FAULT_PATH fails with EROFS, a rename
//                             from there too, as on a file system mounted read-only
//   KILL_AT_FAULT_PATH  with EPERM: the entry that cannot be changed from the first call
//                   on (KILL_AT_CALL then 0); with EROFS: the read-only folder; with
//                   ENOSPC: the folder whose disk fills (calls elsewhere still get space)
//   KILL_AT_READS   1 also counts the read side: opens for reading, opendir, read, pread
//                   and readv of regular files, readdir and getdents64 of folders
//   KILL_AT_THEN_KILL  with EIO, ENOSPC or pause: the 1-based number of a later call at which
//                   the process is also killed with SIGKILL as it enters the call, so the
//                   kill meets the work that follows the failure (its undo) or the pause
//   KILL_AT_THEN_PAUSE  with EIO or ENOSPC: the 1-based number of a call, the failed one or a
//                   later one, before which the process waits as with the pause action
//                   (KILL_AT_PAUSE), so that an entry can be made just before the failure
//                   or while the work that follows it runs
//   KILL_AT_ALSO_FAIL  with EIO or ENOSPC: the 1-based number of a later call that fails
//                   with EIO as well, so a second error meets the work that follows the
//                   first (its undo)
//   KILL_AT_CROSS   a folder (an absolute path) that stands as a mount point of the same
//                   disk: every rename with one of its two names below it and the other
//                   outside fails with EXDEV, counted but not acted at (a bind mount)
//   KILL_AT_NO_FLOCK  1: every flock fails with ENOLCK, uncounted, as on a file system
//                   without such locks
//
// A failed call returns what the real one returns on that error: -1 with errno, NULL
// for fopen and opendir, NULL with errno set for readdir.
//
// The counted calls: opens for writing (open, openat, creat, fopen in the forms libc
// exports), write, pwrite, writev, pwritev, ftruncate, fallocate, fsync, fdatasync,
// sendfile, copy_file_range and the FICLONE ioctl into a file there, fchmod, fchmodat,
// futimens, utimensat, rename, renameat, renameat2, unlink, unlinkat, rmdir, remove,
// mkdir, mkdirat, link, linkat, symlink, symlinkat. Calls libc makes inside itself (the
// writes of fwrite, the reads of fread) do not pass through here; the program's own
// code makes none of those on these files.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Action { Kill, Eio, Enospc, Pause, Eperm, Erofs };

struct Settings {
  std::vector<std::string> roots;
  long act_at = 0;
  long then_kill = 0;
  long then_pause = 0;
  long also_fail = 0;
  Action action = Action::Kill;
  bool reads = false;
  int log_fd = -1;
  std::string pause;
  std::string fault_path;
  std::string cross;
  bool no_flock = false;
  bool active = false;
};

// Read once at load, before any thread of the program runs.
Settings& settings() {
  static Settings s = [] {
    Settings made;
    const char* root = std::getenv("KILL_AT_ROOT");
    if (root == nullptr || *root == '\0') return made;
    for (const char* at = root; *at != '\0';) {
      const char* end = std::strchr(at, ':');
      if (end == nullptr) end = at + std::strlen(at);
      std::string folder(at, end);
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (!folder.empty()) made.roots.push_back(std::move(folder));
      at = *end == ':' ? end + 1 : end;
    }
    if (const char* at = std::getenv("KILL_AT_CALL")) made.act_at = std::atol(at);
    if (const char* action = std::getenv("KILL_AT_ACTION")) {
      if (std::strcmp(action, "EIO") == 0) made.action = Action::Eio;
      if (std::strcmp(action, "ENOSPC") == 0) made.action = Action::Enospc;
      if (std::strcmp(action, "pause") == 0) made.action = Action::Pause;
      if (std::strcmp(action, "EPERM") == 0) made.action = Action::Eperm;
      if (std::strcmp(action, "EROFS") == 0) made.action = Action::Erofs;
    }
    if (const char* fault = std::getenv("KILL_AT_FAULT_PATH")) made.fault_path = fault;
    if (const char* pause = std::getenv("KILL_AT_PAUSE")) made.pause = pause;
    if (const char* cross = std::getenv("KILL_AT_CROSS")) made.cross = cross;
    while (made.cross.size() > 1 && made.cross.back() == '/') made.cross.pop_back();
    if (const char* then = std::getenv("KILL_AT_THEN_KILL")) made.then_kill = std::atol(then);
    if (const char* then = std::getenv("KILL_AT_THEN_PAUSE")) made.then_pause = std::atol(then);
    if (made.action == Action::Eio || made.action == Action::Enospc) {
      if (const char* also = std::getenv("KILL_AT_ALSO_FAIL")) made.also_fail = std::atol(also);
    }
    if (const char* reads = std::getenv("KILL_AT_READS")) made.reads = std::strcmp(reads, "1") == 0;
    if (const char* no = std::getenv("KILL_AT_NO_FLOCK")) made.no_flock = std::strcmp(no, "1") == 0;
    if (const char* log = std::getenv("KILL_AT_LOG")) {
      made.log_fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
    made.active = true;
    return made;
  }();
  return s;
}


std::atomic<long> counted{0};
// Set once the chosen call of an ENOSPC run has been reached.
std::atomic<bool> disk_full{false};

// The entry of an EPERM run that cannot be changed: set once, by the chosen call (or at
// load from KILL_AT_FAULT_PATH), before `bad_set` tells other threads.
char bad_entry[PATH_MAX];
std::atomic<bool> bad_set{false};

// `path` is `base` or lies below it.
bool at_or_below(const char* base, const std::string& path) {
  std::size_t n = std::strlen(base);
  return n > 0 && path.compare(0, n, base) == 0 && (path.size() == n || path[n] == '/');
}

__attribute__((constructor)) void load() {
  const Settings& s = settings();
  if (s.action == Action::Eperm && !s.fault_path.empty() && s.fault_path.size() < sizeof bad_entry) {
    std::memcpy(bad_entry, s.fault_path.c_str(), s.fault_path.size() + 1);
    bad_set.store(true);
  }
}

// The lasting fault of the run for a changing call on `path` (made as call `n`), or 0.
int lasting_fault(const std::string& path, long n) {
  const Settings& s = settings();
  if (s.action == Action::Eperm) {
    if (n > 0 && n == s.act_at && !bad_set.load() && path.size() < sizeof bad_entry) {
      std::memcpy(bad_entry, path.c_str(), path.size() + 1);
      bad_set.store(true);
    }
    return bad_set.load() && at_or_below(bad_entry, path) ? EPERM : 0;
  }
  if (s.action == Action::Erofs && s.act_at > 0 && counted.load() >= s.act_at &&
      at_or_below(s.fault_path.c_str(), path)) {
    return EROFS;
  }
  return 0;
}

// The link text of a descriptor, as /proc shows it; "" when there is none.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// The absolute text of a path given relative to a folder descriptor; not resolved
// further, which is enough for the test's own folders.
std::string at_path(int dirfd, const char* path) {
  if (path == nullptr) return {};
  if (path[0] == '/') {
    // The program names entries of a held folder as /proc/self/fd/<n>/<name>: counted
    // as the folder's own path.
    constexpr const char kHeld[] = "/proc/self/fd/";
    constexpr std::size_t kHeldSize = sizeof kHeld - 1;
    if (std::strncmp(path, kHeld, kHeldSize) == 0) {
      char* end = nullptr;
      long fd = std::strtol(path + kHeldSize, &end, 10);
      if (end != path + kHeldSize && (*end == '/' || *end == '\0')) {
        std::string base = fd_path(static_cast<int>(fd));
        if (!base.empty() && base[0] == '/') return base + end;
      }
    }
    return path;
  }
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    base = cwd;
  } else {
    base = fd_path(dirfd);
  }
  if (base.empty()) return {};
  if (path[0] == '\0') return base;
  return base + "/" + path;
}

bool below_root(const std::string& path) {
  const Settings& s = settings();
  if (!s.active) return false;
  for (const std::string& root : s.roots) {
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') return true;
  }
  return false;
}

// A rename across the folder of KILL_AT_CROSS: one name below it, the other not.
bool crosses(const std::string& from, const std::string& to) {
  const std::string& cross = settings().cross;
  if (cross.empty()) return false;
  auto inside = [&](const std::string& path) {
    return path.size() > cross.size() && path.compare(0, cross.size(), cross) == 0 && path[cross.size()] == '/';
  };
  return inside(from) != inside(to);
}

// How a counted call would touch the disk: whether it takes space while the disk is full.
enum class Use { Change, Allocate, Read };

// Tells that the call is reached, then waits for the word to go on.
void pause_here(const std::string& go) {
  if (go.empty()) return;
  const std::string reached = go + ".reached";
  long fd = ::syscall(SYS_openat, AT_FDCWD, reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::syscall(SYS_close, fd);
  for (int i = 0; i < 6000; ++i) {
    if (::syscall(SYS_faccessat, AT_FDCWD, go.c_str(), F_OK, 0) == 0) return;
    struct timespec step {0, 10 * 1000 * 1000};
    ::syscall(SYS_nanosleep, &step, nullptr);
  }
}

// Counts the call when its path lies below the root and acts at the chosen one. Returns
// the errno value the call must fail with instead of running, or 0 to run it.
int count(const char* call, const std::string& path, Use use = Use::Change) {
  const Settings& s = settings();
  if (use == Use::Read && !s.reads) return 0;
  if (!below_root(path)) return 0;
  long n = counted.fetch_add(1) + 1;
  int fail = 0;
  const char* mark = "";
  if (n == s.act_at) {
    switch (s.action) {
      case Action::Kill: mark = " KILL"; break;
      case Action::Pause: mark = " PAUSE"; break;
      case Action::Eio: fail = EIO; mark = " EIO"; break;
      case Action::Enospc:
        fail = ENOSPC;
        mark = " ENOSPC";
        disk_full.store(true);
        break;
      case Action::Eperm:
      case Action::Erofs:
        break;
    }
  } else if (s.then_kill > s.act_at && n == s.then_kill) {
    mark = " KILL";
  } else if (s.also_fail > s.act_at && n == s.also_fail) {
    fail = EIO;
    mark = " EIO";
  } else if (use == Use::Allocate && disk_full.load() &&
             (s.fault_path.empty() || at_or_below(s.fault_path.c_str(), path))) {
    fail = ENOSPC;
    mark = " ENOSPC";
  }
  if (use != Use::Read && (s.action == Action::Eperm || s.action == Action::Erofs)) {
    fail = lasting_fault(path, n);
    if (fail != 0) mark = fail == EPERM ? " EPERM" : " EROFS";
  }
  if (s.log_fd >= 0) {
    std::string line = std::to_string(n) + " " + call + " " + path + mark + "\n";
    ::syscall(SYS_write, s.log_fd, line.data(), line.size());
  }
  if (n == s.act_at && s.action == Action::Kill) ::syscall(SYS_kill, ::getpid(), SIGKILL);
  if (s.then_kill > s.act_at && n == s.then_kill) ::syscall(SYS_kill, ::getpid(), SIGKILL);
  if (n == s.act_at && s.action == Action::Pause) pause_here(s.pause);
  if (s.then_pause >= s.act_at && n == s.then_pause) pause_here(s.pause);
  return fail;
}

// A rename from an entry that a lasting fault holds fails too (not counted again).
int source_fault(int dirfd, const char* path) {
  const Settings& s = settings();
  if (!s.active || (s.action != Action::Eperm && s.action != Action::Erofs)) return 0;
  std::string from = at_path(dirfd, path);
  return below_root(from) ? lasting_fault(from, 0) : 0;
}

// Counts a call on an open regular file; other descriptors (pipes, folders) pass.
int count_fd(const char* call, int fd, Use use) {
  const Settings& s = settings();
  if (!s.active || (use == Use::Read && !s.reads)) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return count(call, fd_path(fd), use);
}

// Counts a call on a folder stream. errno is kept: readdir's caller tells the end of the
// listing from a failure by it.
int count_dir(const char* call, int fd) {
  const Settings& s = settings();
  if (!s.active || !s.reads) return 0;
  int saved = errno;
  int fail = count(call, fd_path(fd), Use::Read);
  errno = saved;
  return fail;
}

// Whether a new entry would be made there: an existing name makes the real call answer
// EEXIST (or open what is there), which a full disk does not change.
bool would_create(int dirfd, const char* path) {
  struct stat st {};
  return ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }
bool mode_writes(const char* mode) { return mode != nullptr && std::strpbrk(mode, "wa+") != nullptr; }

// Counts an open and says how it must fail, if at all.
int count_open(const char* call, int dirfd, const char* path, int flags) {
  if (!settings().active) return 0;
  if (!opens_for_writing(flags)) return count(call, at_path(dirfd, path), Use::Read);
  bool creates = (flags & __O_TMPFILE) == __O_TMPFILE || ((flags & O_CREAT) && would_create(dirfd, path));
  return count(call, at_path(dirfd, path), creates ? Use::Allocate : Use::Change);
}

int count_fopen(const char* call, const char* path, const char* mode) {
  if (!settings().active) return 0;
  if (!mode_writes(mode)) return count(call, at_path(AT_FDCWD, path), Use::Read);
  bool creates = mode[0] != 'r' && would_create(AT_FDCWD, path);
  return count(call, at_path(AT_FDCWD, path), creates ? Use::Allocate : Use::Change);
}

// A new entry named `path` in `dirfd`: takes space unless the name exists.
int count_create(const char* call, int dirfd, const char* path) {
  if (!settings().active) return 0;
  return count(call, at_path(dirfd, path), would_create(dirfd, path) ? Use::Allocate : Use::Change);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#define REAL(name, type) static const auto real = next<type>(name)

// Makes a call fail as the real one would on that error.
#define FAIL_WITH(e, value) \
  do {                      \
    errno = (e);            \
    return value;           \
  } while (0)

}  // namespace

extern "C" {

// ---- opens

#define DEFINE_OPENAT(fn)                                                     \
  int fn(int dirfd, const char* path, int flags, ...) {                       \
    mode_t mode = 0;                                                          \
    if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
      va_list ap;                                                             \
      va_start(ap, flags);                                                    \
      mode = va_arg(ap, mode_t);                                              \
      va_end(ap);                                                             \
    }                                                                         \
    if (int e = count_open(#fn, dirfd, path, flags)) FAIL_WITH(e, -1);        \
    REAL(#fn, int (*)(int, const char*, int, ...));                           \
    return real(dirfd, path, flags, mode);                                    \
  }
#define DEFINE_OPEN(fn)                                                       \
  int fn(const char* path, int flags, ...) {                                  \
    mode_t mode = 0;                                                          \
    if (flags & (O_CREAT | __O_TMPFILE)) {                                    \
      va_list ap;                                                             \
      va_start(ap, flags);                                                    \
      mode = va_arg(ap, mode_t);                                              \
      va_end(ap);                                                             \
    }                                                                         \
    if (int e = count_open(#fn, AT_FDCWD, path, flags)) FAIL_WITH(e, -1);     \
    REAL(#fn, int (*)(const char*, int, ...));                                \
    return real(path, flags, mode);                                           \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

FILE* fopen(const char* path, const char* mode) {
  if (int e = count_fopen("fopen", path, mode)) FAIL_WITH(e, nullptr);
  REAL("fopen", FILE* (*)(const char*, const char*));
  return real(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (int e = count_fopen("fopen64", path, mode)) FAIL_WITH(e, nullptr);
  REAL("fopen64", FILE* (*)(const char*, const char*));
  return real(path, mode);
}

// ---- the read side (counted with KILL_AT_READS=1)

DIR* opendir(const char* path) {
  if (settings().active) {
    if (int e = count("opendir", at_path(AT_FDCWD, path), Use::Read)) FAIL_WITH(e, nullptr);
  }
  REAL("opendir", DIR* (*)(const char*));
  return real(path);
}
struct dirent* readdir(DIR* dir) {
  if (int e = count_dir("readdir", ::dirfd(dir))) FAIL_WITH(e, nullptr);
  REAL("readdir", struct dirent* (*)(DIR*));
  return real(dir);
}
struct dirent64* readdir64(DIR* dir) {
  if (int e = count_dir("readdir64", ::dirfd(dir))) FAIL_WITH(e, nullptr);
  REAL("readdir64", struct dirent64* (*)(DIR*));
  return real(dir);
}
ssize_t getdents64(int fd, void* buf, size_t n) {
  if (int e = count_dir("getdents64", fd)) FAIL_WITH(e, -1);
  REAL("getdents64", ssize_t (*)(int, void*, size_t));
  return real(fd, buf, n);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (int e = count_fd("read", fd, Use::Read)) FAIL_WITH(e, -1);
  REAL("read", ssize_t (*)(int, void*, size_t));
  return real(fd, buf, n);
}
ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  if (int e = count_fd("pread", fd, Use::Read)) FAIL_WITH(e, -1);
  REAL("pread", ssize_t (*)(int, void*, size_t, off_t));
  return real(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  if (int e = count_fd("pread64", fd, Use::Read)) FAIL_WITH(e, -1);
  REAL("pread64", ssize_t (*)(int, void*, size_t, off_t));
  return real(fd, buf, n, at);
}
ssize_t __pread_chk(int fd, void* buf, size_t n, off_t at, size_t) { return pread(fd, buf, n, at); }
ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t at, size_t) { return pread64(fd, buf, n, at); }
ssize_t readv(int fd, const struct iovec* iov, int count_of) {
  if (int e = count_fd("readv", fd, Use::Read)) FAIL_WITH(e, -1);
  REAL("readv", ssize_t (*)(int, const struct iovec*, int));
  return real(fd, iov, count_of);
}
ssize_t preadv(int fd, const struct iovec* iov, int count_of, off_t at) {
  if (int e = count_fd("preadv", fd, Use::Read)) FAIL_WITH(e, -1);
  REAL("preadv", ssize_t (*)(int, const struct iovec*, int, off_t));
  return real(fd, iov, count_of, at);
}

// ---- writes into an open file

ssize_t write(int fd, const void* buf, size_t n) {
  if (int e = count_fd("write", fd, n > 0 ? Use::Allocate : Use::Change)) FAIL_WITH(e, -1);
  REAL("write", ssize_t (*)(int, const void*, size_t));
  return real(fd, buf, n);
}
// A write over bytes the file has already takes no space on a full disk.
Use pwrite_use(int fd, size_t n, off_t at) {
  struct stat st {};
  if (n == 0 || (::fstat(fd, &st) == 0 && at >= 0 && static_cast<off_t>(at + n) <= st.st_size)) return Use::Change;
  return Use::Allocate;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (int e = count_fd("pwrite", fd, pwrite_use(fd, n, at))) FAIL_WITH(e, -1);
  REAL("pwrite", ssize_t (*)(int, const void*, size_t, off_t));
  return real(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  if (int e = count_fd("pwrite64", fd, pwrite_use(fd, n, at))) FAIL_WITH(e, -1);
  REAL("pwrite64", ssize_t (*)(int, const void*, size_t, off_t));
  return real(fd, buf, n, at);
}
ssize_t writev(int fd, const struct iovec* iov, int count_of) {
  if (int e = count_fd("writev", fd, Use::Allocate)) FAIL_WITH(e, -1);
  REAL("writev", ssize_t (*)(int, const struct iovec*, int));
  return real(fd, iov, count_of);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count_of, off_t at) {
  if (int e = count_fd("pwritev", fd, Use::Allocate)) FAIL_WITH(e, -1);
  REAL("pwritev", ssize_t (*)(int, const struct iovec*, int, off_t));
  return real(fd, iov, count_of, at);
}
int ftruncate(int fd, off_t length) {
  if (int e = count_fd("ftruncate", fd, Use::Change)) FAIL_WITH(e, -1);
  REAL("ftruncate", int (*)(int, off_t));
  return real(fd, length);
}
int ftruncate64(int fd, off_t length) {
  if (int e = count_fd("ftruncate64", fd, Use::Change)) FAIL_WITH(e, -1);
  REAL("ftruncate64", int (*)(int, off_t));
  return real(fd, length);
}
int fallocate(int fd, int mode, off_t at, off_t length) {
  if (int e = count_fd("fallocate", fd, Use::Allocate)) FAIL_WITH(e, -1);
  REAL("fallocate", int (*)(int, int, off_t, off_t));
  return real(fd, mode, at, length);
}
int fsync(int fd) {
  if (int e = count_fd("fsync", fd, Use::Change)) FAIL_WITH(e, -1);
  REAL("fsync", int (*)(int));
  return real(fd);
}
int fdatasync(int fd) {
  if (int e = count_fd("fdatasync", fd, Use::Change)) FAIL_WITH(e, -1);
  REAL("fdatasync", int (*)(int));
  return real(fd);
}
ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  if (int e = count_fd("sendfile", out, Use::Allocate)) FAIL_WITH(e, -1);
  REAL("sendfile", ssize_t (*)(int, int, off_t*, size_t));
  return real(out, in, at, n);
}
ssize_t sendfile64(int out, int in, off_t* at, size_t n) {
  if (int e = count_fd("sendfile64", out, Use::Allocate)) FAIL_WITH(e, -1);
  REAL("sendfile64", ssize_t (*)(int, int, off_t*, size_t));
  return real(out, in, at, n);
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  if (int e = count_fd("copy_file_range", out, Use::Allocate)) FAIL_WITH(e, -1);
  REAL("copy_file_range", ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned));
  return real(in, in_at, out, out_at, n, flags);
}
// Only the clones of file content count; every other request passes untouched.
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == FICLONE || request == FICLONERANGE) {
    if (int e = count_fd("ioctl_ficlone", fd, Use::Allocate)) FAIL_WITH(e, -1);
  }
  REAL("ioctl", int (*)(int, unsigned long, ...));
  return real(fd, request, arg);
}
int flock(int fd, int operation) {
  if (settings().no_flock) FAIL_WITH(ENOLCK, -1);
  REAL("flock", int (*)(int, int));
  return real(fd, operation);
}
int fchmod(int fd, mode_t mode) {
  if (int e = count_fd("fchmod", fd, Use::Change)) FAIL_WITH(e, -1);
  REAL("fchmod", int (*)(int, mode_t));
  return real(fd, mode);
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  if (int e = count("fchmodat", at_path(dirfd, path))) FAIL_WITH(e, -1);
  REAL("fchmodat", int (*)(int, const char*, mode_t, int));
  return real(dirfd, path, mode, flags);
}
int futimens(int fd, const struct timespec times[2]) {
  if (int e = count_fd("futimens", fd, Use::Change)) FAIL_WITH(e, -1);
  REAL("futimens", int (*)(int, const struct timespec[2]));
  return real(fd, times);
}
int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  if (int e = count("utimensat", at_path(dirfd, path))) FAIL_WITH(e, -1);
  REAL("utimensat", int (*)(int, const char*, const struct timespec[2], int));
  return real(dirfd, path, times, flags);
}

// ---- names

int rename(const char* from, const char* to) {
  std::string target = at_path(AT_FDCWD, to);
  if (int e = count("rename", target.empty() ? at_path(AT_FDCWD, from) : target)) FAIL_WITH(e, -1);
  if (int e = source_fault(AT_FDCWD, from)) FAIL_WITH(e, -1);
  if (crosses(at_path(AT_FDCWD, from), target)) FAIL_WITH(EXDEV, -1);
  REAL("rename", int (*)(const char*, const char*));
  return real(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  std::string target = at_path(to_dir, to);
  if (int e = count("renameat", target)) FAIL_WITH(e, -1);
  if (int e = source_fault(from_dir, from)) FAIL_WITH(e, -1);
  if (crosses(at_path(from_dir, from), target)) FAIL_WITH(EXDEV, -1);
  REAL("renameat", int (*)(int, const char*, int, const char*));
  return real(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  std::string target = at_path(to_dir, to);
  if (int e = count("renameat2", target)) FAIL_WITH(e, -1);
  if (int e = source_fault(from_dir, from)) FAIL_WITH(e, -1);
  if (crosses(at_path(from_dir, from), target)) FAIL_WITH(EXDEV, -1);
  REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned));
  return real(from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) {
  if (int e = count("unlink", at_path(AT_FDCWD, path))) FAIL_WITH(e, -1);
  REAL("unlink", int (*)(const char*));
  return real(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  if (int e = count("unlinkat", at_path(dirfd, path))) FAIL_WITH(e, -1);
  REAL("unlinkat", int (*)(int, const char*, int));
  return real(dirfd, path, flags);
}
int rmdir(const char* path) {
  if (int e = count("rmdir", at_path(AT_FDCWD, path))) FAIL_WITH(e, -1);
  REAL("rmdir", int (*)(const char*));
  return real(path);
}
int remove(const char* path) {
  if (int e = count("remove", at_path(AT_FDCWD, path))) FAIL_WITH(e, -1);
  REAL("remove", int (*)(const char*));
  return real(path);
}
int mkdir(const char* path, mode_t mode) {
  if (int e = count_create("mkdir", AT_FDCWD, path)) FAIL_WITH(e, -1);
  REAL("mkdir", int (*)(const char*, mode_t));
  return real(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (int e = count_create("mkdirat", dirfd, path)) FAIL_WITH(e, -1);
  REAL("mkdirat", int (*)(int, const char*, mode_t));
  return real(dirfd, path, mode);
}
int link(const char* from, const char* to) {
  if (int e = count_create("link", AT_FDCWD, to)) FAIL_WITH(e, -1);
  REAL("link", int (*)(const char*, const char*));
  return real(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (int e = count_create("linkat", to_dir, to)) FAIL_WITH(e, -1);
  REAL("linkat", int (*)(int, const char*, int, const char*, int));
  return real(from_dir, from, to_dir, to, flags);
}
int symlink(const char* target, const char* path) {
  if (int e = count_create("symlink", AT_FDCWD, path)) FAIL_WITH(e, -1);
  REAL("symlink", int (*)(const char*, const char*));
  return real(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  if (int e = count_create("symlinkat", dirfd, path)) FAIL_WITH(e, -1);
  REAL("symlinkat", int (*)(const char*, int, const char*));
  return real(target, dirfd, path);
}

}  // extern "C"

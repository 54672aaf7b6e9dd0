// Preloaded into a program under test (LD_PRELOAD): counts the calls that change files
// below one folder, in the order the process makes them over all its threads, and
// kills the process with SIGKILL as it enters the chosen one, before the call happens.
//
//   KILL_AT_ROOT  the folder whose files count (an absolute path, no link in it)
//   KILL_AT_CALL  the 1-based number of the call to die at; 0 or unset only counts
//   KILL_AT_LOG   a file that gets "<number> <call> <path>" for every counted call
//
// The counted calls: opens for writing (open, openat, creat, fopen in the forms libc
// exports), write, pwrite, writev, pwritev, ftruncate, fallocate, fsync, fdatasync,
// sendfile and copy_file_range into a file there, rename, renameat, renameat2, unlink,
// unlinkat, rmdir, remove, mkdir, mkdirat, link, linkat, symlink, symlinkat.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Settings {
  std::string root;
  long kill_at = 0;
  int log_fd = -1;
  bool active = false;
};

// Read once at load, before any thread of the program runs.
Settings& settings() {
  static Settings s = [] {
    Settings made;
    const char* root = std::getenv("KILL_AT_ROOT");
    if (root == nullptr || *root == '\0') return made;
    made.root = root;
    while (made.root.size() > 1 && made.root.back() == '/') made.root.pop_back();
    if (const char* at = std::getenv("KILL_AT_CALL")) made.kill_at = std::atol(at);
    if (const char* log = std::getenv("KILL_AT_LOG")) {
      made.log_fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
    made.active = true;
    return made;
  }();
  return s;
}

__attribute__((constructor)) void load() { settings(); }

std::atomic<long> counted{0};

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
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    base = cwd;
  } else {
    base = fd_path(dirfd);
  }
  if (base.empty()) return {};
  return base + "/" + path;
}

bool below_root(const std::string& path) {
  const Settings& s = settings();
  return s.active && path.size() > s.root.size() && path.compare(0, s.root.size(), s.root) == 0 &&
         path[s.root.size()] == '/';
}

// Counts the call when its path lies below the root, and dies at the chosen one.
void count(const char* call, const std::string& path) {
  if (!below_root(path)) return;
  const Settings& s = settings();
  long n = counted.fetch_add(1) + 1;
  if (s.log_fd >= 0) {
    std::string line = std::to_string(n) + " " + call + " " + path + (n == s.kill_at ? " KILL\n" : "\n");
    ::syscall(SYS_write, s.log_fd, line.data(), line.size());
  }
  if (n == s.kill_at) ::syscall(SYS_kill, ::getpid(), SIGKILL);
}

void count_fd(const char* call, int fd) {
  if (!settings().active) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  count(call, fd_path(fd));
}

bool opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }
bool mode_writes(const char* mode) { return mode != nullptr && std::strpbrk(mode, "wa+") != nullptr; }

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#define REAL(name, type) static const auto real = next<type>(name)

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
    if (opens_for_writing(flags)) count(#fn, at_path(dirfd, path));           \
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
    if (opens_for_writing(flags)) count(#fn, at_path(AT_FDCWD, path));        \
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
  if (mode_writes(mode)) count("fopen", at_path(AT_FDCWD, path));
  REAL("fopen", FILE* (*)(const char*, const char*));
  return real(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  if (mode_writes(mode)) count("fopen64", at_path(AT_FDCWD, path));
  REAL("fopen64", FILE* (*)(const char*, const char*));
  return real(path, mode);
}

// ---- writes into an open file

ssize_t write(int fd, const void* buf, size_t n) {
  count_fd("write", fd);
  REAL("write", ssize_t (*)(int, const void*, size_t));
  return real(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  count_fd("pwrite", fd);
  REAL("pwrite", ssize_t (*)(int, const void*, size_t, off_t));
  return real(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  count_fd("pwrite64", fd);
  REAL("pwrite64", ssize_t (*)(int, const void*, size_t, off_t));
  return real(fd, buf, n, at);
}
ssize_t writev(int fd, const struct iovec* iov, int count_of) {
  count_fd("writev", fd);
  REAL("writev", ssize_t (*)(int, const struct iovec*, int));
  return real(fd, iov, count_of);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count_of, off_t at) {
  count_fd("pwritev", fd);
  REAL("pwritev", ssize_t (*)(int, const struct iovec*, int, off_t));
  return real(fd, iov, count_of, at);
}
int ftruncate(int fd, off_t length) {
  count_fd("ftruncate", fd);
  REAL("ftruncate", int (*)(int, off_t));
  return real(fd, length);
}
int ftruncate64(int fd, off_t length) {
  count_fd("ftruncate64", fd);
  REAL("ftruncate64", int (*)(int, off_t));
  return real(fd, length);
}
int fallocate(int fd, int mode, off_t at, off_t length) {
  count_fd("fallocate", fd);
  REAL("fallocate", int (*)(int, int, off_t, off_t));
  return real(fd, mode, at, length);
}
int fsync(int fd) {
  count_fd("fsync", fd);
  REAL("fsync", int (*)(int));
  return real(fd);
}
int fdatasync(int fd) {
  count_fd("fdatasync", fd);
  REAL("fdatasync", int (*)(int));
  return real(fd);
}
ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  count_fd("sendfile", out);
  REAL("sendfile", ssize_t (*)(int, int, off_t*, size_t));
  return real(out, in, at, n);
}
ssize_t sendfile64(int out, int in, off_t* at, size_t n) {
  count_fd("sendfile64", out);
  REAL("sendfile64", ssize_t (*)(int, int, off_t*, size_t));
  return real(out, in, at, n);
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  count_fd("copy_file_range", out);
  REAL("copy_file_range", ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned));
  return real(in, in_at, out, out_at, n, flags);
}

// ---- names

int rename(const char* from, const char* to) {
  count("rename", at_path(AT_FDCWD, to).empty() ? at_path(AT_FDCWD, from) : at_path(AT_FDCWD, to));
  REAL("rename", int (*)(const char*, const char*));
  return real(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  count("renameat", at_path(to_dir, to));
  REAL("renameat", int (*)(int, const char*, int, const char*));
  return real(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  count("renameat2", at_path(to_dir, to));
  REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned));
  return real(from_dir, from, to_dir, to, flags);
}
int unlink(const char* path) {
  count("unlink", at_path(AT_FDCWD, path));
  REAL("unlink", int (*)(const char*));
  return real(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  count("unlinkat", at_path(dirfd, path));
  REAL("unlinkat", int (*)(int, const char*, int));
  return real(dirfd, path, flags);
}
int rmdir(const char* path) {
  count("rmdir", at_path(AT_FDCWD, path));
  REAL("rmdir", int (*)(const char*));
  return real(path);
}
int remove(const char* path) {
  count("remove", at_path(AT_FDCWD, path));
  REAL("remove", int (*)(const char*));
  return real(path);
}
int mkdir(const char* path, mode_t mode) {
  count("mkdir", at_path(AT_FDCWD, path));
  REAL("mkdir", int (*)(const char*, mode_t));
  return real(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  count("mkdirat", at_path(dirfd, path));
  REAL("mkdirat", int (*)(int, const char*, mode_t));
  return real(dirfd, path, mode);
}
int link(const char* from, const char* to) {
  count("link", at_path(AT_FDCWD, to));
  REAL("link", int (*)(const char*, const char*));
  return real(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  count("linkat", at_path(to_dir, to));
  REAL("linkat", int (*)(int, const char*, int, const char*, int));
  return real(from_dir, from, to_dir, to, flags);
}
int symlink(const char* target, const char* path) {
  count("symlink", at_path(AT_FDCWD, path));
  REAL("symlink", int (*)(const char*, const char*));
  return real(target, path);
}
int symlinkat(const char* target, int dirfd, const char* path) {
  count("symlinkat", at_path(dirfd, path));
  REAL("symlinkat", int (*)(const char*, int, const char*));
  return real(target, dirfd, path);
}

}  // extern "C"

#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velkaro {
namespace {

struct LogState {
  std::mutex mutex;
  bool started = false;
  LogOptions options;
  std::filesystem::path file_path;
  int fd = -1;
  std::size_t file_size = 0;
};

LogState& state() {
  static LogState s;
  return s;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// The log file in its folder, neither followed through a link (the folder's nor the
// file's) nor waited on as a FIFO; -1 when it cannot be had as a regular file.
int open_regular_log(const std::filesystem::path& file, bool truncate) {
  int dir = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::string leaf = file.filename().native();
  const char* name = leaf.c_str();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::openat(dir, name, kFlags | (truncate ? O_TRUNC : O_APPEND), 0644);
  struct stat st{};
  if (fd < 0 ? ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 : ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    // A link, FIFO or socket under our own file's name is none of ours to write into: it
    // goes, and a new file takes the name. A folder there stays, and there is no file log.
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!S_ISDIR(st.st_mode) && ::unlinkat(dir, name, 0) == 0) {
      fd = ::openat(dir, name, kFlags | O_EXCL | O_APPEND, 0644);
    }
  }
  ::close(dir);
  return fd;
}

void open_file(LogState& s, bool truncate) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = open_regular_log(s.file_path, truncate);
  s.file_size = 0;
  struct stat st{};
  if (s.fd >= 0 && ::fstat(s.fd, &st) == 0) s.file_size = static_cast<std::size_t>(st.st_size);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                     level_name(level), message);
}

void init_logging(const LogOptions& options) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.options = options;
  s.started = true;
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  if (!options.logs_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.logs_dir, ec);
    s.file_path = options.logs_dir / "manager.log";
    open_file(s, false);
  }
}

void shutdown_logging() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.started = false;
}

void log_message(LogLevel level, std::string_view target, std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.started) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = format_log_line(level, target, message, secs);
  if (s.options.to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.options.to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
  if (s.fd < 0) return;
  // Only one file is kept: past the limit it starts again empty.
  if (s.file_size > 0 && s.file_size + line.size() > s.options.max_file_bytes) open_file(s, true);
  if (s.fd < 0) return;
  write_all(s.fd, line);
  s.file_size += line.size();
}

}  // namespace velkaro

#include "deploy/staging_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "digest/checksum.h"
#include "digest/sha256.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

// Below this much work a staging runs without helpers.
constexpr std::size_t kHelperBytes = 1024 * 1024;
constexpr unsigned kMaxHashWorkers = 3;
// How many written files may wait for their read-back, and how many the helper is
// woken for at once (waking it for every file costs more than the read).
constexpr std::size_t kReadBackWindow = 256;
constexpr std::size_t kReadBackBatch = 8;
constexpr std::size_t kReadBlock = 1024 * 1024;
// No package is longer than a download may be.
constexpr std::uint64_t kMaxDigestedBytes = 268'435'456;

constexpr int kFree = 0, kHashing = 1, kHashed = 2;
constexpr int kYieldsBeforeSleep = 2000;

}  // namespace

Status read_back_staged(const StagedFile& file, std::string_view bytes, const std::string& digest) {
  const fs::path& path = file.staged;
  // Whatever may have been put in its place: no link followed, no FIFO waited for.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = file.folder ? ::openat(file.folder->fd(), path.filename().c_str(), kFlags) : ::open(path.c_str(), kFlags);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(io_error_at(e, path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    nlohmann::json quoted = display_path(path);
    return std::unexpected(AppError::io_kind(IoKind::InvalidInput, fmt::format("not a regular file at path {}", quoted.dump())));
  }
  thread_local std::vector<char> block;
  std::size_t want = std::min(bytes.size() + 1, kReadBlock);
  if (block.size() < want) block.resize(want);
  bool same = true;
  std::size_t at = 0;
  for (;;) {
    // One byte more than should be left, so that a longer file shows at once.
    std::size_t ask = std::min(bytes.size() - std::min(at, bytes.size()) + 1, kReadBlock);
    ssize_t n = ::read(fd, block.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(io_error_at(e, path));
    }
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (at + size > bytes.size() || std::memcmp(block.data(), bytes.data() + at, size) != 0) {
      same = false;
      break;
    }
    at += size;
  }
  if (same && at == bytes.size()) {
    ::close(fd);
    return {};
  }
  // The file's own digest names what was found, read from the start of the same open
  // file; one longer than any package (a sparse file claims any size) is not read.
  const std::uint64_t limit = std::max<std::uint64_t>(bytes.size(), kMaxDigestedBytes);
  auto too_large = [&] {
    ::close(fd);
    nlohmann::json quoted = display_path(path);
    return std::unexpected(AppError::io_errno(EFBIG, fmt::format("the file is larger than {} bytes at path {}", limit, quoted.dump())));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  Sha256Stream found;
  if (block.size() < kReadBlock) block.resize(kReadBlock);
  for (off_t offset = 0;;) {
    if (static_cast<std::uint64_t>(offset) > limit) return too_large();
    ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(io_error_at(e, path));
    }
    if (n == 0) break;
    found.update(block.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(fd);
  return std::unexpected(new_coded_error(ErrorCode::ChecksumMismatch, fmt::format("expected {}, got {}", digest, found.hex_digest())));
}

bool staging_needs_helpers(const std::vector<StagedPackage>& items) {
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += item.bytes.size();
  return bytes >= kHelperBytes && items.size() >= 2 && std::thread::hardware_concurrency() > 1;
}

PackageDigests::PackageDigests(const std::vector<StagedPackage>& items, bool helpers)
    : items_(items), digests_(items.size()), states_(std::make_unique<std::atomic<int>[]>(items.size())) {
  if (!helpers) return;
  unsigned cores = std::thread::hardware_concurrency();
  // One core for the staging loop, one for the read-backs.
  unsigned count = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMaxHashWorkers);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers, same results
    }
  }
}

PackageDigests::~PackageDigests() {
  stop_.store(true, std::memory_order_relaxed);
  for (auto& t : workers_) t.join();
}

bool PackageDigests::hash_if_free(std::size_t item) {
  int expected = kFree;
  if (!states_[item].compare_exchange_strong(expected, kHashing, std::memory_order_acq_rel)) return false;
  digests_[item] = sha256_hex(items_[item].bytes);
  states_[item].store(kHashed, std::memory_order_release);
  states_[item].notify_all();
  return true;
}

const std::string& PackageDigests::get(std::size_t item) {
  if (!hash_if_free(item)) {
    // A worker is on it and will be done within a package's hashing time: yielding
    // beats sleeping, whose wake-up can take far longer on a busy machine.
    for (int spins = 0; spins < kYieldsBeforeSleep && states_[item].load(std::memory_order_acquire) != kHashed; ++spins) {
      std::this_thread::yield();
    }
    for (int s = states_[item].load(std::memory_order_acquire); s != kHashed;
         s = states_[item].load(std::memory_order_acquire)) {
      states_[item].wait(s, std::memory_order_acquire);
    }
  }
  return digests_[item];
}

void PackageDigests::work() {
  while (!stop_.load(std::memory_order_relaxed)) {
    std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
    if (item >= items_.size()) return;
    hash_if_free(item);
  }
}

ReadBackQueue::ReadBackQueue(bool helper) {
  if (!helper) return;
  try {
    helper_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the helper every read-back is made at once.
  }
}

ReadBackQueue::~ReadBackQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  if (helper_.joinable()) helper_.join();
}

Status ReadBackQueue::check(const StagedFile& staged, std::string_view bytes, const std::string& digest) {
  if (!helper_.joinable()) return read_back_staged(staged, bytes, digest);
  batch_.push_back({&staged, bytes, &digest});
  if (batch_.size() >= kReadBackBatch) hand_over();
  return {};
}

void ReadBackQueue::hand_over() {
  if (batch_.empty()) return;
  std::unique_lock lock(mutex_);
  if (queue_.size() >= kReadBackWindow) {
    done_.wait(lock, [&] { return queue_.size() < kReadBackWindow || failure_; });
  }
  if (failure_) {
    batch_.clear();  // settle() reports the failure; nothing after it is read
    return;
  }
  queue_.insert(queue_.end(), batch_.begin(), batch_.end());
  batch_.clear();
  bool wake = idle_;
  lock.unlock();
  if (wake) work_.notify_one();
}

Status ReadBackQueue::settle() {
  if (!helper_.joinable()) return {};
  hand_over();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return queue_.empty() && !busy_; });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void ReadBackQueue::run() {
  std::vector<Job> jobs;
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    idle_ = false;
    if (queue_.empty()) return;
    // The whole queue at once, read without the lock.
    jobs.assign(queue_.begin(), queue_.end());
    queue_.clear();
    busy_ = true;
    bool skip = failure_.has_value();  // the staging ends at the earlier failure
    lock.unlock();
    done_.notify_all();  // room in the window again
    std::optional<AppError> first;
    for (const auto& job : jobs) {
      if (skip) break;
      if (auto verdict = read_back_staged(*job.staged, job.bytes, *job.digest); !verdict) {
        first = verdict.error();
        break;  // later jobs come after the failing item
      }
    }
    lock.lock();
    busy_ = false;
    if (first && !failure_) {
      failure_ = std::move(first);
      failed_.store(true, std::memory_order_release);
    }
    done_.notify_all();
  }
}

}  // namespace velkaro

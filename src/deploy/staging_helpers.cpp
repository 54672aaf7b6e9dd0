#include "deploy/staging_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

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

// One core for the staging loop, one for the read-backs.
unsigned hash_workers() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMaxHashWorkers);
}

}  // namespace

Status read_back_staged(const StagedFile& file, std::string_view bytes, const std::string& digest) {
  const fs::path& path = file.staged;
  // Whatever may have been put in its place: no link followed, no FIFO waited for.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = file.folder ? ::openat(file.folder->fd(), path.filename().c_str(), kFlags) : ::open(fsx::through_held(path).c_str(), kFlags);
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
    : items_(items),
      digests_(items.size()),
      hashes_(items.size(), helpers ? hash_workers() : 0, [this](std::size_t item) -> Status {
        digests_[item] = sha256_hex(items_[item].bytes);
        return {};
      }, fsx::OrderedPipeline::kAll, fsx::OrderedPipeline::Waiting::YieldFirst) {}

const std::string& PackageDigests::get(std::size_t item) {
  (void)hashes_.wait(item);
  return digests_[item];
}

ReadBackQueue::ReadBackQueue(std::size_t capacity, bool helper)
    : helper_(helper),
      jobs_(capacity),
      read_backs_(capacity, helper ? 1 : 0, [this](std::size_t i) {
        return read_back_staged(*jobs_[i].staged, jobs_[i].bytes, *jobs_[i].digest);
      }, 0) {}

Status ReadBackQueue::check(const StagedFile& staged, std::string_view bytes, const std::string& digest) {
  if (queued_ == jobs_.size()) return read_back_staged(staged, bytes, digest);
  const std::size_t item = queued_++;
  jobs_[item] = {&staged, bytes, &digest};
  if (!helper_) return read_backs_.wait(item);
  if (queued_ - released_ >= kReadBackBatch) {
    read_backs_.release(queued_);
    released_ = queued_;
  }
  // The writes run at most a window ahead of the read-backs the helper has taken: one it
  // has not come to yet is made here.
  if (item >= kReadBackWindow && !read_backs_.failed()) read_backs_.run_unless_started(item - kReadBackWindow);
  return {};
}

Status ReadBackQueue::wait_all() {
  read_backs_.release(queued_);
  released_ = queued_;
  for (std::size_t i = 0; i < queued_; ++i) {
    if (auto checked = read_backs_.wait(i); !checked) {
      // Nothing after the first failure is read any more.
      read_backs_.stop();
      return checked;
    }
  }
  return {};
}

}  // namespace velkaro

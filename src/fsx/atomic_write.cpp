#include "fsx/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>

#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "fsx/file_copy.h"
#include "fsx/fsx_internal.h"
#include "fsx/paths.h"
#include "fsx/working_names.h"
#include "log/log.h"

namespace velkaro::fsx {
using namespace detail;

namespace {

constexpr int kTempAttempts = 65536;
constexpr int kCollisionsBeforeReseed = 3;
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void ensure_sodium() {
  // Thread-safe and idempotent; a failure leaves the hash and random calls usable.
  static const int once = sodium_init();
  (void)once;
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
  name += kAtomicTempSuffix;
  return name;
}

}  // namespace

bool is_atomic_write_temp_name(std::string_view name) {
  constexpr std::string_view kStart = ".tmp";
  constexpr std::string_view kEnd = kAtomicTempSuffix;
  constexpr std::size_t kRandom = 6;
  if (name.size() != kStart.size() + kRandom + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd)) {
    return false;
  }
  for (char c : name.substr(kStart.size(), kRandom)) {
    if (kNameAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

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

}  // namespace velkaro::fsx

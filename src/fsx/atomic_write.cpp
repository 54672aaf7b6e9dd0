#include "fsx/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>

#include <algorithm>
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

constexpr std::string_view kTempName = ".tmp";
constexpr std::size_t kRandomDigits = 6;

std::string temp_name(std::mt19937_64& gen) {
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name(kTempName);
  for (std::size_t i = 0; i < kRandomDigits; ++i) name += kNameAlphabet[pick(gen)];
  name += kAtomicTempSuffix;
  return name;
}

constexpr std::size_t kIdentityDigits = 16;

// The name a written temporary file takes: made from its device, inode and last write,
// which a later file of the same name does not share (a copy of it neither), so that
// settling tells the writer's own leftover from a user's file of the same shape.
std::string identity_name(const struct stat& st) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint64_t part : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec)}) {
    for (int i = 0; i < 8; ++i) {
      h ^= (part >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  return fmt::format("{}{:016x}{}", kTempName, h, kAtomicTempSuffix);
}

// The file written under a fresh random name, the way of a file system without unnamed
// files; its name, or the error (nothing left behind).
Result<std::string> write_named_temporary(int dir, const fs::path& folder, std::string_view bytes, bool no_follow) {
  std::mt19937_64 gen(thread_generator()());
  std::string tmp;
  int fd = -1;
  bool reseeded = false;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0;) {
    if (attempt == kCollisionsBeforeReseed && !reseeded) {
      reseed_from_system(gen);
      reseeded = true;
    }
    tmp = temp_name(gen);
    fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), 0666);
    if (fd >= 0 || errno == EINTR) continue;
    if (errno != EEXIST) return std::unexpected(io_error_at(errno, folder / tmp));
    ++attempt;
  }
  if (fd < 0) {
    return std::unexpected(AppError::io_kind(
        IoKind::AlreadyExists, fmt::format("too many temporary files exist at path {}", quoted(folder))));
  }
  Fd file(fd);
  auto drop = [&](AppError error) -> Result<std::string> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto w = write_all(file.get(), bytes, folder / tmp); !w) return drop(w.error());
  // Closed before the rename so that a late write error (network file systems report
  // them here) keeps the old target instead of installing a short file.
  if (int e = file.close(); e != 0) return drop(io_error_at(e, folder / tmp));
  return tmp;
}

// The bytes in a temporary file of the folder open as `dir`: made without a name and
// written, then named by its identity (identity_name), so that a kill before it is
// written leaves nothing and one after leaves a file that tells itself the writer's.
Result<std::string> write_temporary(int dir, const fs::path& folder, std::string_view bytes, bool no_follow) {
  Fd file(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return write_named_temporary(dir, folder, bytes, no_follow);
    return std::unexpected(io_error_at(errno, folder));
  }
  if (auto w = write_all(file.get(), bytes, folder); !w) return std::unexpected(w.error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error_at(errno, folder));
  std::string tmp = identity_name(st);
  const std::string held = descriptor_path(file.get()).native();
  if (::linkat(AT_FDCWD, held.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(io_error_at(errno, folder / tmp));
  }
  if (int e = file.close(); e != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(io_error_at(e, folder / tmp));
  }
  return tmp;
}

// Writes the file `name` of the folder open as `dir` whole, through a temporary file
// renamed over it.
Status write_atomic_at(int dir, const fs::path& folder, const std::string& name, std::string_view bytes, bool no_follow) {
  auto tmp = write_temporary(dir, folder, bytes, no_follow);
  if (!tmp) return std::unexpected(tmp.error());
  if (::renameat(dir, tmp->c_str(), dir, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir, tmp->c_str(), 0);
    // Named, so that a folder standing where the file goes says which one.
    return std::unexpected(io_error_at(e, folder / name));
  }
  return {};
}

}  // namespace

bool is_atomic_write_temp_name(std::string_view name) {
  constexpr std::string_view kEnd = kAtomicTempSuffix;
  const std::size_t middle = name.size() - std::min(name.size(), kTempName.size() + kEnd.size());
  if ((middle != kRandomDigits && middle != kIdentityDigits) || !name.starts_with(kTempName) || !name.ends_with(kEnd)) {
    return false;
  }
  for (char c : name.substr(kTempName.size(), middle)) {
    if (kNameAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Status write_file_atomic(const fs::path& target_path, std::string_view bytes) {
  const fs::path folder = target_path.parent_path().empty() ? fs::path(".") : target_path.parent_path();
  const HeldPath reached = through_held(folder);
  std::error_code ec;
  fs::create_directories(reached, ec);
  if (ec) return std::unexpected(fs_error(ec, folder));
  Fd dir(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_at(errno, folder));
  return write_atomic_at(dir.get(), folder, target_path.filename().native(), bytes, false);
}

Status PinnedFolder::write_file_atomic(const std::string& name, std::string_view bytes) const {
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path_ / name));
  return write_atomic_at(fd_, path_, name, bytes, true);
}

bool is_own_temporary_file(int dir, const std::string& name) {
  struct stat st {};
  return name.size() == kTempName.size() + kIdentityDigits + kAtomicTempSuffix.size() && name.starts_with(kTempName) &&
         name.ends_with(kAtomicTempSuffix) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && name == identity_name(st);
}

}  // namespace velkaro::fsx

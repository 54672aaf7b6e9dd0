#include "fsx/atomic_write.h"

#include "fsx/work_record.h"

#include <fcntl.h>
#include <sys/random.h>

#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "fsx/file_copy.h"
#include "fsx/fsx_internal.h"
#include "fsx/paths.h"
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
  name += ".vrk-tmp";
  return name;
}

}  // namespace

bool is_atomic_write_temp_name(std::string_view name) {
  constexpr std::string_view kStart = ".tmp";
  constexpr std::string_view kEnd = ".vrk-tmp";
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

Status replace_dir_changed(const PinnedFolder& parent, const std::string& name,
                           const std::function<Status(const PinnedFolder& fresh)>& change, WorkRecord& record) {
  fs::path target = parent.path() / name;
  if (auto ok = check_removable_path(target); !ok) return ok;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, target));
  const std::string fresh = free_name(parent, name, ".vrk-new");
  // An error takes the copy back and the record with it; a kill, or a copy that cannot
  // go now, leaves both to settling.
  auto drop = [&](AppError error) -> Status {
    if (parent.remove(fresh)) (void)record.close();
    return std::unexpected(std::move(error));
  };
  const bool there = parent.has_entry(name);
  if (auto noted = there ? record.will_swap_in(parent, name, fresh) : record.will_stage(parent, {fresh}); !noted) {
    return drop(noted.error());
  }
  auto made = parent.make_folder(fresh);
  if (!made) return drop(made.error());
  if (there) {
    auto current = parent.open_folder(name);
    if (!current) return drop(current.error());
    if (auto copied = copy_tree(*current, *made); !copied) return drop(copied.error());
  }
  if (auto changed = change(*made); !changed) return drop(changed.error());
  // Past the swap the change is made: what cannot be removed of the old content then
  // goes at the next settling, and fails nothing.
  auto done = [&](const std::string& retired) -> Status {
    // Kept on record when it cannot go now: the next settling removes it.
    if (auto removed = parent.remove(retired); !removed) {
      log_warn(log_target::kDurable, fmt::format("replacing {}: {}", display_path(target), removed.error().text()));
      return {};
    }
    if (auto closed = record.close(); !closed) {
      log_warn(log_target::kDurable, fmt::format("replacing {}: {}", display_path(target), closed.error().text()));
    }
    return {};
  };
  // The rename or the exchange is the commit point: once made it stands, and settling
  // only removes what it left beside the folder.
  if (!there) {
    if (auto r = parent.rename_new(fresh, name); !r) return drop(r.error());
    return done(fresh);
  }
  if (::renameat2(parent.fd(), fresh.c_str(), parent.fd(), name.c_str(), RENAME_EXCHANGE) == 0) return done(fresh);
  if (errno != EINVAL && errno != ENOSYS) return drop(io_error_at(errno, target));
  const std::string old = free_name(parent, name, ".vrk-old");
  if (auto noted = record.will_set_aside(parent, name, old); !noted) return drop(noted.error());
  if (::renameat(parent.fd(), name.c_str(), parent.fd(), old.c_str()) != 0) return drop(io_error_at(errno, target));
  if (::renameat(parent.fd(), fresh.c_str(), parent.fd(), name.c_str()) != 0) {
    AppError first = io_error_at(errno, parent.path() / fresh);
    if (::renameat(parent.fd(), old.c_str(), parent.fd(), name.c_str()) != 0) {
      // The old content stays under its other name for the record to put back.
      return std::unexpected(io_error_at(errno, parent.path() / old));
    }
    return drop(std::move(first));
  }
  // Two renames: done only once the record says so; until then settling puts the old
  // content back, as it does here when that cannot be recorded.
  if (auto committed = record.commit(); !committed) {
    if (auto undone = record.settle(); !undone) return undone;
    return std::unexpected(committed.error());
  }
  return done(old);
}

}  // namespace velkaro::fsx

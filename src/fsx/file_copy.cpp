#include "fsx/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "fsx/file_hash.h"
#include "fsx/fsx_internal.h"
#include "fsx/paths.h"
#include "text/utf8.h"

namespace velkaro::fsx {
using namespace detail;

namespace {

// What one copy_file_range call is asked for; the kernel copies in its own steps.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
// Helpers of the copies of many files into one folder: the copies are the kernel's, the
// checks read both files, and a few of each overlap well on one disk.
constexpr std::size_t kCopyWorkers = 3;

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

}  // namespace

namespace detail {

Result<Fd> open_copy_source(int dir, const char* name, const fs::path& from, bool follow, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  Fd in(::openat(dir, name, flags));
  if (in.get() < 0) return std::unexpected(io_error_at(errno, from));
  if (auto ok = check_regular_file(in.get(), st, from); !ok) return std::unexpected(ok.error());
  return in;
}

}  // namespace detail

namespace {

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

}  // namespace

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

// One file copied to the staged name in the folder and checked against its source.
// Leaves nothing under that name on failure.
Status copy_one_verified(const CopySource& source, const std::string& part, int dir, const fs::path& folder) {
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
  auto copy = [&](std::size_t i) { return copy_one_verified(items[i], part_of(i), dir, folder); };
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

Status stage_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                 const PinnedFolder& into, const std::vector<std::string>& staged) {
  if (staged.size() != names.size()) return std::unexpected(io_error_at(EINVAL, into.path()));
  std::vector<CopySource> items;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (!is_plain_name(name)) continue;
    if (!is_plain_name(staged[i])) return std::unexpected(io_error_at(EINVAL, into.path() / staged[i]));
    items.push_back({from.fd(), name, from.path() / name, false});
    parts.push_back(staged[i]);
  }
  const int dir = into.fd();
  auto copy = [&](std::size_t i) { return copy_one_verified(items[i], parts[i], dir, into.path()); };
  Status done;
  // Where staged names repeat, the copies must not overlap: they go one after the other.
  if (std::unordered_set<std::string>(parts.begin(), parts.end()).size() != parts.size()) {
    for (std::size_t i = 0; i < items.size() && done; ++i) done = copy(i);
  } else {
    done = run_ahead(items.size(), copy, [](std::size_t) -> Status { return {}; }, [](std::size_t) {});
  }
  if (!done) {
    for (const auto& part : parts) ::unlinkat(dir, part.c_str(), 0);
  }
  return done;
}

Status stage_file_verified(const fs::path& source, const PinnedFolder& into, const std::string& staged,
                           std::optional<std::string_view> expected_sha256) {
  const fs::path part_path = into.path() / staged;
  if (!is_plain_name(staged)) return std::unexpected(io_error_at(EINVAL, part_path));
  const int dir = into.fd();
  if (!expected_sha256) return copy_one_verified({AT_FDCWD, source.native(), source, true}, staged, dir, into.path());
  auto fail = [&](AppError error) {
    ::unlinkat(dir, staged.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto copied = copy_file_at(AT_FDCWD, source.c_str(), source, true, dir, staged.c_str(), part_path);
  if (!copied) return fail(copied.error());
  Fd copy(::openat(dir, staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  auto actual = copy.get() < 0 ? Result<std::string>(std::unexpected(io_error_at(errno, part_path)))
                               : sha256_of_open_file(copy.get(), part_path);
  if (!actual || actual->empty() || !iequals_ascii(*actual, trim_white_space(*expected_sha256))) {
    return fail(new_coded_error(ErrorCode::ChecksumMismatch, fmt::format("the copy of {} differs", error_path(source))));
  }
  return {};
}

Status stage_file_verified(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                           const std::string& staged) {
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, from.path() / name));
  if (!is_plain_name(staged)) return std::unexpected(io_error_at(EINVAL, into.path() / staged));
  return copy_one_verified({from.fd(), name, from.path() / name, false}, staged, into.fd(), into.path());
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

}  // namespace velkaro::fsx

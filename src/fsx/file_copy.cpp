#include "fsx/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "fsx/file_copy_internal.h"
#include "fsx/fsx_internal.h"
#include "fsx/pinned_folder.h"
#include "fsx/ordered_pipeline.h"
#include "fsx/paths.h"

namespace velkaro::fsx {
using namespace detail;

namespace {

// What one copy_file_range call is asked for; the kernel copies in its own steps.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;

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

// The folder of a path, held for creating entries in it: links on the way are followed,
// as the caller names the folder.
Result<Fd> open_parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(through_held(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_at(errno, path));
  return dir;
}

}  // namespace

namespace detail {

Status entry_made(const NameStep* made, int dir, const char* name, int flags) {
  if (made == nullptr || !*made) return {};
  auto noted = (*made)(name);
  // Empty still, and made exclusively just now: the entry is this copy's own.
  if (!noted) ::unlinkat(dir, name, flags);
  return noted;
}

Result<Fd> open_copy_source(int dir, const char* name, const fs::path& from, bool follow, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  Fd in(::openat(dir, name, flags));
  if (in.get() < 0) return std::unexpected(io_error_at(errno, from));
  if (auto ok = check_regular_file(in.get(), st, from); !ok) return std::unexpected(ok.error());
  return in;
}

Result<std::uint64_t> copy_file_at(int src_dir, const char* src_name, const fs::path& from, bool follow,
                                   int dir, const char* name, const fs::path& to, const NameStep* made) {
  struct stat st {};
  auto in = open_copy_source(src_dir, src_name, from, follow, st);
  if (!in) return std::unexpected(in.error());
  mode_t mode = st.st_mode & 07777;
  Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(io_error_at(errno, to));
  if (auto noted = entry_made(made, dir, name); !noted) return std::unexpected(noted.error());
  // Made exclusively just now: a copy that fails leaves nothing under the name.
  auto failed = [&](AppError error) -> Result<std::uint64_t> {
    ::unlinkat(dir, name, 0);
    return std::unexpected(std::move(error));
  };
  auto total = copy_content(in->get(), out.get(), static_cast<std::uint64_t>(st.st_size), from, to);
  if (!total) return failed(total.error());
  // The umask narrowed the creation mode; the copy keeps the source's bits.
  if (::fchmod(out.get(), mode) != 0) return failed(io_error_at(errno, to));
  if (int e = out.close(); e != 0) return failed(io_error_at(e, to));
  return total;
}

Result<std::uint64_t> copy_file_fresh(const fs::path& from, const fs::path& to) {
  fs::path target = without_trailing_separators(to);
  auto dir = open_parent_folder(target);
  if (!dir) return std::unexpected(dir.error());
  return copy_file_at(AT_FDCWD, from.c_str(), from, true, dir->get(), target.filename().c_str(), to);
}

}  // namespace detail

namespace {

AppError walk_error(const fs::path& path, int errnum) {
  return new_coded_error(ErrorCode::Io, fmt::format("IO error for operation on {}: {}",
                                                    error_path(path), errno_text(errnum)));
}

// The same link again, read and made without following it.
Status copy_link_at(int from_dir, const char* name, const fs::path& from, int to_dir, const char* target,
                    const fs::path& to) {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlinkat(from_dir, name, buf.data(), buf.size());
  if (n < 0) return std::unexpected(io_error_at(errno, from));
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(io_error_at(ENAMETOOLONG, from));
  std::string link(buf.data(), static_cast<std::size_t>(n));
  if (::symlinkat(link.c_str(), to_dir, target) != 0) return std::unexpected(io_error_at(errno, to));
  return {};
}

// The source's mode and times on an entry the copy made, the entry itself even where it
// is a link (a link's mode is not its own to set). A folder keeps its owner's access, so
// that the copy can be removed again.
Status keep_attributes_at(int dir, const char* name, const struct stat& st, const fs::path& to,
                          int flags = AT_SYMLINK_NOFOLLOW) {
  if (!S_ISLNK(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) mode |= S_IRWXU;
    if (::fchmodat(dir, name, mode, flags) != 0) return std::unexpected(io_error_at(errno, to));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(dir, name, times, flags) != 0) return std::unexpected(io_error_at(errno, to));
  return {};
}

// The source folder's mode and times on the folder copied into, once its tree is in.
Status keep_folder_attributes(int from_fd, const fs::path& from, int to_fd, const fs::path& to) {
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) return std::unexpected(walk_error(from, errno));
  // The folder itself, through its descriptor's name.
  const std::string held = descriptor_path(to_fd).native();
  return keep_attributes_at(AT_FDCWD, held.c_str(), st, to, 0);
}

// One folder of copy_tree through handles on both sides: each entry in listing order, a
// folder's contents right after it. Nothing is followed below the source: a link is made
// again as the same link, a FIFO as a FIFO; sockets and devices are left out. Every entry
// is made exclusively, so nothing already in the target is entered, merged into or
// written through.
Status copy_level_at(int from_fd, const fs::path& from, int to_fd, const fs::path& to, std::uint64_t& total,
                     const EntrySteps* steps) {
  Listing listing(::dup(from_fd));
  if (!listing.is_open()) return std::unexpected(walk_error(from, errno));
  while (const struct dirent* entry = listing.next()) {
    const char* name = entry->d_name;
    fs::path source = from / name;
    fs::path dest = to / name;
    struct stat st {};
    if (::fstatat(listing.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return std::unexpected(walk_error(source, errno));
    }
    const bool copied = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode);
    if (!copied) continue;  // sockets and devices are not copied
    if (steps != nullptr && steps->note) {
      if (auto noted = steps->note(to, name); !noted) return noted;
    }
    // The entry is on the record the moment it is made; a name something else holds is
    // told as not made, and whatever holds it stays.
    const NameStep made = [&](const std::string& n) -> Status {
      return steps != nullptr && steps->made ? steps->made(to_fd, to, n) : Status{};
    };
    auto failed = [&](AppError error) -> Status {
      if (steps != nullptr && steps->lost && error.sys_errno() == EEXIST) {
        if (auto noted = steps->lost(to, name); !noted) return noted;
      }
      return std::unexpected(std::move(error));
    };
    if (S_ISDIR(st.st_mode)) {
      Fd sub_from(open_folder_at(listing.fd(), name));
      if (sub_from.get() < 0) {
        // Swapped for a link or a file since it was looked at: nothing to follow.
        if (errno == ELOOP || fsx::is_missing(errno)) continue;
        return std::unexpected(walk_error(source, errno));
      }
      if (::mkdirat(to_fd, name, 0700) != 0) return failed(io_error_at(errno, dest));
      if (auto noted = detail::entry_made(&made, to_fd, name, AT_REMOVEDIR); !noted) return noted;
      Fd sub_to(open_folder_at(to_fd, name));
      if (sub_to.get() < 0) return std::unexpected(io_error_at(errno, dest));
      if (auto r = copy_level_at(sub_from.get(), source, sub_to.get(), dest, total, steps); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      if (auto r = copy_link_at(listing.fd(), name, source, to_fd, name, dest); !r) {
        if (r.error().sys_errno() == EINVAL) continue;  // no longer a link
        return failed(r.error());
      }
      if (auto noted = detail::entry_made(&made, to_fd, name); !noted) return noted;
    } else if (S_ISFIFO(st.st_mode)) {
      if (::mkfifoat(to_fd, name, 0600) != 0) return failed(io_error_at(errno, dest));
      if (auto noted = detail::entry_made(&made, to_fd, name); !noted) return noted;
    } else {
      auto n = copy_file_at(listing.fd(), name, source, false, to_fd, name, dest, &made);
      if (!n) {
        // Swapped for a link since it was looked at: copied as what it is no more.
        if (n.error().sys_errno() == ELOOP) continue;
        return failed(n.error());
      }
      total += *n;
    }
    // Last, as the folder's own time moves while its entries are made.
    if (auto kept = keep_attributes_at(to_fd, name, st, dest); !kept) return kept;
  }
  if (errno != 0) return std::unexpected(walk_error(from, errno));
  return {};
}

}  // namespace

Result<std::uint64_t> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(fs_error(ec, target));
  // The source itself is followed when it is a link; nothing below it is.
  Fd from(::open(through_held(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return std::unexpected(walk_error(source, errno));
  // A link in place of the target folder is refused, not written through.
  Fd to(::open(through_held(without_trailing_separators(target)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to.get() < 0) return std::unexpected(io_error_at(errno, target));
  std::uint64_t total = 0;
  if (auto r = copy_level_at(from.get(), source, to.get(), target, total, nullptr); !r) return std::unexpected(r.error());
  if (auto kept = keep_folder_attributes(from.get(), source, to.get(), target); !kept) return std::unexpected(kept.error());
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

// The files that name an entry (no trailing separators), links followed.
std::vector<CopySource> sources_of(const std::vector<fs::path>& files) {
  std::vector<CopySource> out;
  for (auto& p : named_files(files)) out.push_back({AT_FDCWD, p.native(), p, true});
  return out;
}

// The plain names of a pinned folder, links there not followed.
std::vector<CopySource> sources_in(const PinnedFolder& from, const std::vector<std::string>& names) {
  std::vector<CopySource> out;
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    out.push_back({from.fd(), name, from.path() / name, false});
  }
  return out;
}

std::string target_name(const CopySource& source) { return source.path.filename().native(); }

// Two items of one name: their copies must not overlap.
bool names_repeat(const std::vector<CopySource>& items) {
  std::unordered_set<std::string> names;
  bool repeated = false;
  for (const auto& item : items) repeated = !names.insert(target_name(item)).second || repeated;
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
  auto add = [&](std::size_t i) -> Status {
    total += bytes[i];
    return {};
  };
  // Copies to one name go one after the other: the first is made, the later one fails.
  Status done = run_in_order(items.size(), names_repeat(items) ? 0 : kCopyWorkers, copy, add,
                             [](std::size_t) {});
  if (!done) return std::unexpected(done.error());
  return total;
}

}  // namespace

Result<std::uint64_t> copy_files_into(const std::vector<fs::path>& files, const fs::path& folder) {
  Fd dir(::open(through_held(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error_at(errno, folder));
  return copy_sources_into(sources_of(files), dir.get(), folder, false);
}

Result<std::uint64_t> copy_files_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                      const PinnedFolder& into) {
  return copy_sources_into(sources_in(from, names), into.fd(), into.path(), true);
}

Result<std::uint64_t> copy_tree(const PinnedFolder& from, const PinnedFolder& into, const EntrySteps* steps) {
  Fd listed(listing_fd(from.fd()));
  if (listed.get() < 0) return std::unexpected(walk_error(from.path(), errno));
  std::uint64_t total = 0;
  if (auto r = copy_level_at(listed.get(), from.path(), into.fd(), into.path(), total, steps); !r) {
    return std::unexpected(r.error());
  }
  if (auto kept = keep_folder_attributes(listed.get(), from.path(), into.fd(), into.path()); !kept) {
    return std::unexpected(kept.error());
  }
  return total;
}

Status copy_entry(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                  const std::string& target_name, const NameStep& made) {
  fs::path source = from.path() / name;
  fs::path target = into.path() / target_name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, source));
  if (!is_plain_name(target_name)) return std::unexpected(io_error_at(EINVAL, target));
  struct stat st {};
  if (::fstatat(from.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_at(errno, source));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(into.fd(), target_name.c_str(), 0777) != 0) return std::unexpected(io_error_at(errno, target));
    if (auto noted = entry_made(&made, into.fd(), target_name.c_str(), AT_REMOVEDIR); !noted) return noted;
    auto sub = into.open_folder(target_name);
    if (!sub) return std::unexpected(sub.error());
    auto inner = from.open_folder(name);
    if (!inner) return std::unexpected(inner.error());
    if (auto r = copy_tree(*inner, *sub); !r) return std::unexpected(r.error());
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (auto r = copy_link_at(from.fd(), name.c_str(), source, into.fd(), target_name.c_str(), target); !r) return r;
    return entry_made(&made, into.fd(), target_name.c_str());
  }
  auto n = copy_file_at(from.fd(), name.c_str(), source, false, into.fd(), target_name.c_str(), target, &made);
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace velkaro::fsx

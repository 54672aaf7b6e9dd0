#include "deploy/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "deploy/folder_files.h"
#include "deploy/removal_guard.h"
#include "deploy/staging_helpers.h"
#include "digest/checksum.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

using FolderPtr = std::shared_ptr<const fsx::FolderHandle>;

void warn(std::string_view message) { log_warn(log_target::kPatchStage, message); }

struct StagingRun {
  explicit StagingRun(const std::vector<StagedPackage>& items)
      : digests(items, staging_needs_helpers(items)), read_backs(items.size(), staging_needs_helpers(items)) {}
  PackageDigests digests;
  ReadBackQueue read_backs;
  // Destination folders opened so far, by the destination's path.
  std::unordered_map<fs::path, FolderPtr, PathHash> folders;
  // The staged names taken in each folder: a staging may hold thousands.
  std::unordered_map<const fsx::FolderHandle*, std::unordered_set<std::string>> taken;
};

// Writes all bytes to the new file, takes its identity as written, and closes it; a late
// write error reported by close counts as a failed write.
Status write_all(int fd, const fs::path& path, std::string_view bytes, std::optional<recovery::Identity>& identity) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      if (n == 0) {
        return std::unexpected(AppError::io_kind(IoKind::Other, fmt::format("write accepted no bytes at path {}", display_path(path))));
      }
      return std::unexpected(io_error_at(e, path));
    }
    done += static_cast<std::size_t>(n);
  }
  auto now = recovery::identity_of_open(fd, path);
  if (!now) {
    ::close(fd);
    return std::unexpected(now.error());
  }
  identity = std::move(*now);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error_at(errno, path));
  return {};
}

// The destination folder, made when missing and opened once; with `within`, only where
// it really lies inside that folder.
Result<FolderPtr> open_destination(const StagedPackage& item) {
  std::error_code ec;
  fs::create_directories(fsx::through_held(item.destination), ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), item.destination));
  auto folder = fsx::FolderHandle::open(item.destination);
  if (!folder) return std::unexpected(folder.error());
  if (!item.within.empty() && !ClientRemovalGuard(item.within).allows_folder(*folder)) {
    return std::unexpected(new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to write into {}: it lies outside {}",
                                                                              display_path(item.destination), display_path(item.within))));
  }
  return std::make_shared<const fsx::FolderHandle>(std::move(*folder));
}

// Steps up to the written staged file; its read-back follows in the loop. The folder and
// the staged name were chosen (and recorded) before the first write.
Status stage_one(const StagedPackage& item, std::size_t index, StagingRun& run, recovery::WorkRecord& record,
                 StagedFile& out) {
  const std::string& digest = run.digests.get(index);
  // The usual digest text is the lowercase one; any other form gets the full rules.
  if (digest.empty() || digest != item.sha256) {
    if (auto ok = verify_sha256(item.bytes, item.sha256); !ok) return ok;
  }
  // Created exclusively, never through a link: a name someone took since is theirs, and
  // the file goes under the next free one.
  const fs::path& at = out.folder->path();
  const std::string planned = out.staged.filename().native();
  std::unordered_set<std::string>& taken = run.taken[out.folder.get()];
  auto create = [&](const std::string& part) -> Status {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(out.folder->fd(), part.c_str(), kFlags, 0644);
    if (fd < 0) return std::unexpected(io_error_at(errno, at / part));
    // Its identity on the record before anything is in it: settling removes what holds
    // the name only while it is this file (or, killed before this, an empty file).
    auto filled = record.fill_identity(out.folder->fd(), at, part);
    if (!filled) ::close(fd);
    Status written = filled ? write_all(fd, at / part, item.bytes, out.identity) : Status(std::unexpected(filled.error()));
    if (!written) ::unlinkat(out.folder->fd(), part.c_str(), 0);
    return written;
  };
  auto note = [&](const std::string& part) {
    taken.insert(part);
    return record.will_stage_identified(at, {part});
  };
  auto lost = [&](const std::string& part) { return record.will_not_make(at, part); };
  auto made = fsx::make_working_entry(out.folder->fd(), at, item.file_name, fsx::kStagedSuffix, note, create, lost,
                                      [&](const std::string& part) { return taken.contains(part); }, &planned);
  if (!made) return std::unexpected(made.error());
  if (*made != planned) out.staged = item.destination / *made;
  return {};
}

// Each item's folder, opened once, and a staged name for it that nothing holds, every
// name written to the record (one write a folder) before anything is created.
Result<std::vector<StagedFile>> plan_staging(const std::vector<StagedPackage>& items, StagingRun& run,
                                             recovery::WorkRecord& record) {
  std::vector<StagedFile> planned(items.size());
  // The names taken in each folder, in order for the record and as a set for the lookup:
  // a staging may hold thousands.
  struct Taken {
    std::vector<std::string> in_order;
    std::unordered_set<std::string> names;
  };
  std::unordered_map<const fsx::FolderHandle*, Taken> taken_in;
  std::vector<const fsx::FolderHandle*> order;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const StagedPackage& item = items[i];
    auto name = fsx::check_file_name(item.file_name);
    if (!name) return std::unexpected(name.error());
    auto known = run.folders.find(item.destination);
    if (known == run.folders.end()) {
      auto folder = open_destination(item);
      if (!folder) return std::unexpected(folder.error());
      known = run.folders.emplace(item.destination, std::move(*folder)).first;
    }
    StagedFile& out = planned[i];
    out.folder = known->second;
    out.target = item.destination / item.file_name;
    Taken& taken = taken_in[out.folder.get()];
    if (taken.in_order.empty()) order.push_back(out.folder.get());
    std::string part = fsx::free_name_at(out.folder->fd(), item.file_name, fsx::kStagedSuffix,
                                         [&](const std::string& name) { return taken.names.contains(name); });
    out.staged = item.destination / part;
    taken.names.insert(part);
    taken.in_order.push_back(std::move(part));
  }
  for (auto& [folder, names] : taken_in) run.taken[folder] = std::move(names.names);
  for (const fsx::FolderHandle* folder : order) {
    if (auto noted = record.will_stage_identified(folder->path(), taken_in[folder].in_order); !noted) {
      return std::unexpected(noted.error());
    }
  }
  return planned;
}

}  // namespace

Result<std::vector<StagedFile>> stage_packages(const std::vector<StagedPackage>& items, recovery::WorkRecord& record) {
  std::vector<StagedFile> staged;
  staged.reserve(items.size());
  StagingRun run(items);
  auto planned = plan_staging(items, run, record);
  if (!planned) return std::unexpected(planned.error());
  // The names recorded for the items from `from` on, which the staging never came to
  // create: an undo must leave whatever took them meanwhile.
  auto never_made = [&](std::size_t from) {
    std::unordered_map<const fsx::FolderHandle*, std::vector<std::string>> names;
    for (std::size_t j = from; j < planned->size(); ++j) {
      const StagedFile& file = (*planned)[j];
      if (file.folder) names[file.folder.get()].push_back(file.staged.filename().native());
    }
    for (const auto& [folder, list] : names) (void)record.will_not_make(folder->path(), list);
  };
  auto fail = [&](AppError error) -> Result<std::vector<StagedFile>> {
    // A pending read-back of an earlier item comes first.
    Status earlier = run.read_backs.wait_all();
    discard_staged(staged);
    return std::unexpected(earlier ? std::move(error) : earlier.error());
  };
  for (std::size_t i = 0; i < items.size() && !run.read_backs.failed(); ++i) {
    StagedFile file = std::move((*planned)[i]);
    if (auto ok = stage_one(items[i], i, run, record, file); !ok) {
      never_made(i + 1);
      return fail(ok.error());
    }
    staged.push_back(std::move(file));
    // Reserved above, the list keeps the file where it is for a queued read-back; a
    // failed one's file goes with the discard.
    if (auto checked = run.read_backs.check(staged.back(), items[i].bytes, run.digests.get(i)); !checked) {
      never_made(i + 1);
      return fail(checked.error());
    }
  }
  if (auto read = run.read_backs.wait_all(); !read) {
    never_made(staged.size());
    return fail(read.error());
  }
  return staged;
}

void discard_staged(const std::vector<StagedFile>& files) {
  for (const auto& file : files) {
    int at = file.folder ? file.folder->fd() : AT_FDCWD;
    const std::string name = file.folder ? file.staged.filename().native() : file.staged.native();
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
      warn(fmt::format("discard {}: {}", display_path(file.staged), io_error_at(errno, file.staged).text()));
    }
  }
}

}  // namespace velkaro

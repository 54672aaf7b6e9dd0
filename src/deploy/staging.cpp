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
      : digests(items, staging_needs_helpers(items)), read_backs(staging_needs_helpers(items)) {}
  PackageDigests digests;
  ReadBackQueue read_backs;
  // Destination folders opened so far, by the destination's path.
  std::unordered_map<fs::path, FolderPtr, PathHash> folders;
};

// Writes all bytes to the new file and closes it; a late write error reported by close
// counts as a failed write.
Status write_all(int fd, const fs::path& path, std::string_view bytes) {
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
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error_at(errno, path));
  return {};
}

// The destination folder, made when missing and opened once; with `within`, only where
// it really lies inside that folder.
Result<FolderPtr> open_destination(const StagedPackage& item) {
  std::error_code ec;
  fs::create_directories(item.destination, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), item.destination));
  auto folder = fsx::FolderHandle::open(item.destination);
  if (!folder) return std::unexpected(folder.error());
  if (!item.within.empty() && !ClientRemovalGuard(item.within).allows_folder(*folder)) {
    return std::unexpected(new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to write into {}: it lies outside {}",
                                                                              display_path(item.destination), display_path(item.within))));
  }
  return std::make_shared<const fsx::FolderHandle>(std::move(*folder));
}

// Steps up to the written staged file; its read-back follows in the loop.
Status stage_one(const StagedPackage& item, std::size_t index, StagingRun& run, StagedFile& out) {
  auto name = fsx::check_file_name(item.file_name);
  if (!name) return std::unexpected(name.error());
  out.target = item.destination / item.file_name;
  out.staged = fsx::append_to_file_name(out.target, ".part");
  const std::string& digest = run.digests.get(index);
  // The usual digest text is the lowercase one; any other form gets the full rules.
  if (digest.empty() || digest != item.sha256) {
    if (auto ok = verify_sha256(item.bytes, item.sha256); !ok) return ok;
  }

  auto known = run.folders.find(item.destination);
  if (known == run.folders.end()) {
    if (auto settled = run.read_backs.settle(); !settled) return settled;
    auto folder = open_destination(item);
    if (!folder) return std::unexpected(folder.error());
    known = run.folders.emplace(item.destination, std::move(*folder)).first;
  }
  out.folder = known->second;

  // Created exclusively, never through a link; a leftover of an interrupted run,
  // whatever it is, is removed first.
  if (auto removable = fsx::check_removable_path(out.staged); !removable) return removable;
  const std::string part = item.file_name + ".part";
  const int at = out.folder->fd();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at, part.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    if (auto settled = run.read_backs.settle(); !settled) return settled;
    if (auto removed = out.folder->remove_entry(part); !removed) return removed;
    fd = ::openat(at, part.c_str(), kFlags, 0644);
  }
  if (fd < 0) return std::unexpected(io_error_at(errno, out.staged));
  Status written = write_all(fd, out.staged, item.bytes);
  if (!written) ::unlinkat(at, part.c_str(), 0);
  return written;
}

// A path split at its last "/" without copies: the folder's text ("/" for the root,
// "." for none) and the name.
struct PathParts {
  std::string_view folder;
  std::string_view name;
};
PathParts split_path(const fs::path& path) {
  std::string_view text = path.native();
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {".", text};
  return {slash == 0 ? std::string_view("/") : text.substr(0, slash), text.substr(slash + 1)};
}

// rename(2) between two folders that refuses to replace an existing entry; the paths
// name the two entries in errors.
Status rename_without_replacing(int from_dir, const char* from_name, int to_dir, const char* to_name,
                                const fs::path& from, const fs::path& to) {
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: check, then rename.
    struct stat st {};
    if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(io_error_at(EEXIST, to));
    if (::renameat(from_dir, from_name, to_dir, to_name) == 0) return {};
    e = errno;
  }
  return std::unexpected(io_error_at(e, e == EEXIST || e == EISDIR || e == ENOTEMPTY ? to : from));
}

// The folders of one commit, each opened once and known by its device and inode, so
// two spellings of one folder share it. The staged files' folders come with them.
// Presence of the targets is read from one listing per folder rather than a stat per
// target (on a fresh client none of them exists); the listings follow the renames
// that the commit makes after reading them.
class CommitFolders {
 public:
  struct Folder {
    FolderPtr handle;
    dev_t device = 0;
    ino_t inode = 0;
    // A staged file's own folder, or one that may_retire_in accepted.
    bool allowed = false;
    bool listed = false;
    // Every name of the folder, one after another; `types` views into it (or into
    // `added`, for names the commit gave entries after the listing).
    std::string names;
    std::deque<std::string> added;
    std::unordered_map<std::string_view, unsigned char> types;
  };

  CommitFolders(const std::vector<StagedFile>& staged, const RetireFolderCheck& may_retire_in)
      : may_retire_in_(may_retire_in) {
    for (const auto& file : staged) {
      if (!file.folder) continue;
      if (Folder* folder = add(split_path(file.target).folder, file.folder)) folder->allowed = true;
    }
  }

  // The folder of the path's parent text; none when it cannot be opened.
  Folder* of(std::string_view folder_text) {
    if (last_ != nullptr && folder_text == last_->first) return last_->second;
    if (auto known = by_text_.find(folder_text); known != by_text_.end()) {
      last_ = &*known;
      return known->second;
    }
    auto handle = fsx::FolderHandle::open(std::string(folder_text));
    Folder* folder = handle ? add(folder_text, std::make_shared<const fsx::FolderHandle>(std::move(*handle)))
                            : by_text_.emplace(std::string(folder_text), nullptr).first->second;
    if (folder != nullptr && !folder->allowed) folder->allowed = !may_retire_in_ || may_retire_in_(*folder->handle);
    return folder;
  }

  // The folder that a staged file's target goes to.
  Folder* of_target(const StagedFile& file) { return of(split_path(file.target).folder); }

  // As stat would say: an existing regular file, links followed.
  static bool is_regular_file(const Folder& folder, std::string_view name) {
    struct stat st {};
    return !name.empty() && ::fstatat(folder.handle->fd(), std::string(name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }

  // is_regular_file from the folder's listing, read the first time.
  static bool is_listed_regular_file(Folder& folder, std::string_view name) {
    if (name.empty()) return false;
    if (!folder.listed) list(folder);
    if (!folder.listed) return is_regular_file(folder, name);
    auto it = folder.types.find(name);
    if (it == folder.types.end()) return false;
    if (it->second == DT_REG) return true;
    if (it->second == DT_LNK || it->second == DT_UNKNOWN) return is_regular_file(folder, name);
    return false;
  }

  // The commit renamed a regular file (or a link to one) to another name in the folder.
  static void renamed(Folder& folder, std::string_view from_name, std::string_view to_name) {
    if (!folder.listed) return;
    unsigned char type = DT_UNKNOWN;
    if (auto it = folder.types.find(from_name); it != folder.types.end()) {
      type = it->second;
      folder.types.erase(it);
    }
    if (auto it = folder.types.find(to_name); it != folder.types.end()) {
      it->second = type;
    } else {
      folder.types.emplace(folder.added.emplace_back(to_name), type);
    }
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct FolderIdHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.second) * 1000003u ^ static_cast<std::uint64_t>(id.first));
    }
  };

  Folder* add(std::string_view folder_text, FolderPtr handle) {
    struct stat st {};
    Folder* folder = nullptr;
    if (::fstat(handle->fd(), &st) == 0) {
      auto [it, fresh] = by_id_.try_emplace({st.st_dev, st.st_ino}, nullptr);
      if (fresh) {
        Folder& made = folders_.emplace_back();
        made.handle = std::move(handle);
        made.device = st.st_dev;
        made.inode = st.st_ino;
        it->second = &made;
      }
      folder = it->second;
    }
    auto [it, fresh] = by_text_.try_emplace(std::string(folder_text), folder);
    if (!fresh && it->second == nullptr) it->second = folder;
    return it->second;
  }

  static void list(Folder& folder) {
    // A descriptor of its own for the listing: "." is the folder, wherever it now is.
    int fd = ::openat(folder.handle->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    struct Entry {
      std::size_t at, size;
      unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      std::size_t size = std::strlen(entry->d_name);
      entries.push_back({folder.names.size(), size, entry->d_type});
      folder.names.append(entry->d_name, size);
    }
    bool failed = errno != 0;
    ::closedir(dir);
    if (failed) {
      folder.names.clear();
      return;
    }
    folder.types.reserve(entries.size());
    const std::string_view all = folder.names;
    for (const auto& e : entries) folder.types.emplace(all.substr(e.at, e.size), e.type);
    folder.listed = true;
  }

  const RetireFolderCheck& may_retire_in_;
  std::deque<Folder> folders_;
  std::unordered_map<std::pair<dev_t, ino_t>, Folder*, FolderIdHash> by_id_;
  std::unordered_map<std::string, Folder*, TextHash, std::equal_to<>> by_text_;
  const std::pair<const std::string, Folder*>* last_ = nullptr;
};

}  // namespace

Status move_without_replacing(const fs::path& from, const fs::path& to) {
  return rename_without_replacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), from, to);
}

namespace {

constexpr std::string_view kStagedSuffix = ".part";
constexpr std::string_view kRetiredSuffix = ".vrk-old";

bool has_suffix_after_a_name(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

}  // namespace

Status clear_interrupted_commit(const std::vector<CommitFolder>& folders, const PackageMatcher& matcher) {
  struct Listed {
    fsx::FolderHandle folder;
    fs::path path;
    std::vector<std::string> staged;
    std::vector<std::string> retired;
  };
  std::vector<Listed> listed;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const auto& [path, within] : folders) {
    auto folder = fsx::FolderHandle::open(path);
    if (!folder) {
      int e = folder.error().sys_errno();
      if (e == ENOENT || e == ENOTDIR) continue;
      return std::unexpected(folder.error());
    }
    if (!ClientRemovalGuard(within).allows_folder(*folder)) continue;
    struct stat st {};
    if (::fstat(folder->fd(), &st) != 0) return std::unexpected(io_error_at(errno, path));
    // One folder under two names is settled once.
    if (std::find(seen.begin(), seen.end(), std::pair{st.st_dev, st.st_ino}) != seen.end()) continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    auto names = folder->entry_names();
    if (!names) return std::unexpected(names.error());
    Listed entry{std::move(*folder), path, {}, {}};
    for (auto& name : *names) {
      bool staged = has_suffix_after_a_name(name, kStagedSuffix);
      if (!staged && !has_suffix_after_a_name(name, kRetiredSuffix)) continue;
      std::string_view package(name.data(), name.size() - (staged ? kStagedSuffix : kRetiredSuffix).size());
      if (!matcher.is_owned_file(utf8_lossy(package))) continue;
      if (::fstatat(entry.folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      (staged ? entry.staged : entry.retired).push_back(std::move(name));
    }
    listed.push_back(std::move(entry));
  }
  // A commit moves every staged file into place before it deletes anything it retired:
  // with no staged file left it had placed them all, and what it retired is superseded.
  bool placed_all = std::all_of(listed.begin(), listed.end(), [](const Listed& l) { return l.staged.empty(); });
  // The retired files first: a settling killed after removing the staged files would
  // otherwise take the commit for a finished one.
  for (const auto& l : listed) {
    const int at = l.folder.fd();
    for (const auto& name : l.retired) {
      std::string package = name.substr(0, name.size() - kRetiredSuffix.size());
      struct stat st {};
      bool free = false;
      if (::fstatat(at, package.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::unexpected(io_error_at(errno, l.path / package));
        free = true;
      }
      // A link, folder or FIFO under the name replaced nothing, and nothing goes back over it.
      if (!free && !placed_all && !S_ISREG(st.st_mode)) continue;
      if (free && !placed_all) {
        // Nothing replaced it: the only copy goes back.
        if (auto back = rename_without_replacing(at, name.c_str(), at, package.c_str(), l.path / name, l.path / package);
            !back) {
          return back;
        }
        continue;
      }
      if (auto removed = l.folder.remove_entry(name); !removed) return removed;
    }
  }
  for (const auto& l : listed) {
    for (const auto& name : l.staged) {
      if (auto removed = l.folder.remove_entry(name); !removed) return removed;
    }
  }
  return {};
}

Status clear_interrupted_commit(const fs::path& folder, const fs::path& within, const PackageMatcher& matcher) {
  return clear_interrupted_commit(std::vector<CommitFolder>{{folder, within}}, matcher);
}

Result<std::vector<StagedFile>> stage_packages(const std::vector<StagedPackage>& items) {
  std::vector<StagedFile> staged;
  staged.reserve(items.size());
  StagingRun run(items);
  auto fail = [&](AppError error) -> Result<std::vector<StagedFile>> {
    // A pending read-back of an earlier item comes first.
    Status earlier = run.read_backs.settle();
    discard_staged(staged);
    return std::unexpected(earlier ? std::move(error) : earlier.error());
  };
  for (std::size_t i = 0; i < items.size() && !run.read_backs.failed(); ++i) {
    StagedFile file;
    if (auto ok = stage_one(items[i], i, run, file); !ok) return fail(ok.error());
    staged.push_back(std::move(file));
    // Reserved above, the list keeps the file where it is for a queued read-back; a
    // failed one's file goes with the discard.
    if (auto checked = run.read_backs.check(staged.back(), items[i].bytes, run.digests.get(i)); !checked) {
      return fail(checked.error());
    }
  }
  if (auto settled = run.read_backs.settle(); !settled) return fail(settled.error());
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

Result<std::vector<fs::path>> commit_staged(const std::vector<StagedFile>& staged, const std::vector<fs::path>& retire,
                                            const MoveFile& move, const RetireFolderCheck& may_retire_in,
                                            const CommitStep& before_finish, fsx::WorkRecord* record) {
  using Folder = CommitFolders::Folder;
  CommitFolders folders(staged, may_retire_in);
  // What was done, for the undo: the journal's paths and, beside them, the folders and
  // names they were done through.
  struct Entry {
    Folder* folder;
    std::string name;
    std::string old_name;
  };
  RollbackJournal journal;
  std::vector<Entry> retired_in;
  std::vector<Entry> placed_in;
  auto rename_in = [&](Folder& from_folder, const std::string& from_name, Folder& to_folder, const std::string& to_name,
                       const fs::path& from, const fs::path& to) -> Status {
    if (move) return move(from, to);
    return rename_without_replacing(from_folder.handle->fd(), from_name.c_str(), to_folder.handle->fd(), to_name.c_str(), from, to);
  };
  auto undo = [&](AppError cause) -> AppError {
    bool clean = true;
    for (std::size_t i = placed_in.size(); i-- > 0;) {
      const Entry& placed = placed_in[i];
      if (::unlinkat(placed.folder->handle->fd(), placed.name.c_str(), 0) != 0 && errno != ENOENT) {
        clean = false;
        warn(fmt::format("rollback: remove {}: {}", display_path(journal.placed[i]), io_error_at(errno, journal.placed[i]).text()));
      }
    }
    for (std::size_t i = retired_in.size(); i-- > 0;) {
      const Entry& entry = retired_in[i];
      const auto& [path, old] = journal.retired[i];
      if (auto back = rename_in(*entry.folder, entry.old_name, *entry.folder, entry.name, old, path); !back) {
        clean = false;
        warn(fmt::format("rollback: restore {}: {}", display_path(path), back.error().text()));
      }
    }
    discard_staged(staged);
    if (clean) return cause;
    return new_coded_error(ErrorCode::RollbackFailed, cause.text());
  };

  // The candidates are the retire paths in their order, then the targets. One that
  // comes again (equal to one before it) needs no set to be skipped: the first time it
  // was either retired, so it is absent now, or no regular file, which it still is not,
  // and the presence checks see the disk as the retirements leave it.
  auto retire_if_present = [&](const fs::path& candidate, Folder* folder, std::string_view name, bool present) -> Status {
    if (!present) return {};
    std::string file(name);
    std::string old_name = file + ".vrk-old";
    const int fd = folder->handle->fd();
    if (record != nullptr) {
      // A name nothing holds, so no one's entry of that name is touched.
      struct stat st {};
      for (int n = 1; ::fstatat(fd, old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
        old_name = fmt::format("{}.vrk-old-{}", file, n);
      }
    }
    fs::path old = candidate.parent_path() / old_name;
    // The refusals of remove_path for the old name stand.
    if (auto removable = fsx::check_removable_path(old); !removable) return removable;
    if (record != nullptr) {
      if (auto noted = record->will_set_aside(folder->handle->path(), fd, file, old_name); !noted) return noted;
    } else if (auto removed = folder->handle->remove_entry(old_name); !removed) {
      return removed;
    }
    if (auto moved = rename_in(*folder, file, *folder, old_name, candidate, old); !moved) return moved;
    CommitFolders::renamed(*folder, file, old_name);
    journal.retired.emplace_back(candidate, std::move(old));
    retired_in.push_back({folder, std::move(file), std::move(old_name)});
    return {};
  };
  for (const auto& path : retire) {
    auto [folder_text, name] = split_path(path);
    Folder* folder = folders.of(folder_text);
    bool present = folder != nullptr && folder->allowed && CommitFolders::is_regular_file(*folder, name);
    if (auto ok = retire_if_present(path, folder, name, present); !ok) return std::unexpected(undo(ok.error()));
  }
  // The targets' folders are listed only now, after every retire path was handled.
  std::vector<Folder*> target_folders;
  target_folders.reserve(staged.size());
  for (const auto& file : staged) {
    Folder* folder = folders.of_target(file);
    target_folders.push_back(folder);
    std::string_view name = split_path(file.target).name;
    bool present = folder != nullptr && CommitFolders::is_listed_regular_file(*folder, name);
    if (auto ok = retire_if_present(file.target, folder, name, present); !ok) return std::unexpected(undo(ok.error()));
  }
  if (record != nullptr) {
    // What is placed where nothing stood, in one write per folder. A name this commit
    // retired is free now but not new: its retired file is what an undo puts back there.
    std::set<std::pair<const Folder*, std::string_view>> retired_names;
    for (const auto& entry : retired_in) retired_names.emplace(entry.folder, entry.name);
    std::vector<std::pair<const Folder*, std::vector<std::string>>> made;
    for (std::size_t i = 0; i < staged.size(); ++i) {
      const Folder* to = target_folders[i];
      if (to == nullptr) continue;
      std::string name(split_path(staged[i].target).name);
      if (retired_names.contains({to, name})) continue;
      struct stat st {};
      if (::fstatat(to->handle->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
      auto group = std::find_if(made.begin(), made.end(), [&](const auto& g) { return g.first == to; });
      if (group == made.end()) group = made.insert(made.end(), {to, {}});
      group->second.push_back(std::move(name));
    }
    for (const auto& [folder, names] : made) {
      if (auto noted = record->will_make(folder->handle->path(), names); !noted) return std::unexpected(undo(noted.error()));
    }
  }
  journal.placed.reserve(staged.size());
  placed_in.reserve(staged.size());
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const StagedFile& file = staged[i];
    Folder* to = target_folders[i];
    Folder* from = file.folder ? to : folders.of(split_path(file.staged).folder);
    if (to == nullptr || from == nullptr) return std::unexpected(undo(io_error_at(ENOENT, file.target)));
    std::string name(split_path(file.target).name);
    if (auto moved = rename_in(*from, std::string(split_path(file.staged).name), *to, name, file.staged, file.target); !moved) {
      return std::unexpected(undo(moved.error()));
    }
    journal.placed.push_back(file.target);
    placed_in.push_back({to, std::move(name), {}});
  }
  // The retired files are the only copies of what was there until the change is recorded.
  if (before_finish) {
    if (auto done = before_finish(); !done) return std::unexpected(undo(done.error()));
  }
  for (std::size_t i = 0; i < retired_in.size(); ++i) {
    if (auto removed = retired_in[i].folder->handle->remove_entry(retired_in[i].old_name); !removed) {
      warn(fmt::format("remove the retired {}: {}", display_path(journal.retired[i].second), removed.error().text()));
    }
  }
  return std::move(journal.placed);
}

}  // namespace velkaro

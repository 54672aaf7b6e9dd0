#include "install/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "install/folder_files.h"
#include "install/staging_helpers.h"
#include "log/log.h"
#include "net/checksum.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

void warn(std::string_view message) { log_warn(log_target::kPatchStage, message); }

struct StagingRun {
  explicit StagingRun(const std::vector<StagedPackage>& items)
      : digests(items, staging_needs_helpers(items)), read_backs(staging_needs_helpers(items)) {}
  PackageDigests digests;
  ReadBackQueue read_backs;
  // Destination folders made so far.
  PathSet folders;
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

  if (!run.folders.contains(item.destination)) {
    if (auto settled = run.read_backs.settle(); !settled) return settled;
    std::error_code ec;
    fs::create_directories(item.destination, ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), item.destination));
    run.folders.insert(item.destination);
  }

  // Created exclusively, never through a link; a leftover of an interrupted run,
  // whatever it is, is removed first.
  if (auto removable = fsx::check_removable_path(out.staged); !removable) return removable;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(out.staged.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    if (auto settled = run.read_backs.settle(); !settled) return settled;
    if (auto removed = fsx::remove_path(out.staged); !removed) return removed;
    fd = ::open(out.staged.c_str(), kFlags, 0644);
  }
  if (fd < 0) return std::unexpected(io_error_at(errno, out.staged));
  Status written = write_all(fd, out.staged, item.bytes);
  if (!written) ::unlink(out.staged.c_str());
  return written;
}

bool is_existing_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// Whether the staged targets exist, from one listing per destination folder instead of
// a stat per target: on a fresh client none of them does. The listings follow the
// retirements that the commit makes after reading them. A folder is known by its
// device and inode, so two spellings of one folder share a listing.
class TargetFolders {
 public:
  // As stat would say: an existing regular file, links followed.
  bool is_regular_file(const fs::path& target) {
    auto [folder, name] = split_path(target);
    Listing* listing = name.empty() ? nullptr : listing_of(folder, true);
    if (listing == nullptr) return is_existing_regular_file(target);
    auto it = listing->types.find(name);
    if (it == listing->types.end()) return false;
    if (it->second == DT_REG) return true;
    if (it->second == DT_LNK || it->second == DT_UNKNOWN) return is_existing_regular_file(target);
    return false;
  }

  // The commit renamed a regular file (or a link to one) to another name in its folder.
  void renamed(const fs::path& from, const fs::path& to) {
    if (by_folder_.empty()) return;
    auto [folder, from_name] = split_path(from);
    Listing* listing = listing_of(folder, false);
    if (listing == nullptr) return;
    unsigned char type = DT_UNKNOWN;
    if (auto it = listing->types.find(from_name); it != listing->types.end()) {
      type = it->second;
      listing->types.erase(it);
    }
    std::string_view to_name = split_path(to).name;
    if (auto it = listing->types.find(to_name); it != listing->types.end()) {
      it->second = type;
    } else {
      listing->types.emplace(listing->added.emplace_back(to_name), type);
    }
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  struct Listing {
    // Every name of the folder, one after another; `types` views into it (or into
    // `added`, for names the commit gave entries after the listing).
    std::string names;
    std::deque<std::string> added;
    std::unordered_map<std::string_view, unsigned char> types;
  };
  struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
  };
  struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 1000003u ^ static_cast<std::uint64_t>(id.device));
    }
  };

  // None when the folder cannot be examined or read: the caller stats instead. Without
  // `read`, only a listing read before is given.
  Listing* listing_of(std::string_view folder, bool read) {
    // The targets of one folder usually come one after another.
    if (last_ != nullptr && folder == last_->first) return last_->second;
    if (auto known = by_text_.find(folder); known != by_text_.end()) {
      last_ = &*known;
      return known->second;
    }
    const std::string text(folder);
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return by_text_.emplace(text, nullptr).first->second;
    FolderId id{st.st_dev, st.st_ino};
    if (auto it = by_folder_.find(id); it != by_folder_.end()) return by_text_.emplace(text, it->second.get()).first->second;
    if (!read) return nullptr;
    Listing* listing = nullptr;
    if (DIR* dir = ::opendir(text.c_str()); dir != nullptr) {
      auto fresh = std::make_unique<Listing>();
      struct Entry {
        std::size_t at, size;
        unsigned char type;
      };
      std::vector<Entry> entries;
      errno = 0;
      while (const dirent* entry = ::readdir(dir)) {
        std::size_t size = std::strlen(entry->d_name);
        entries.push_back({fresh->names.size(), size, entry->d_type});
        fresh->names.append(entry->d_name, size);
      }
      bool failed = errno != 0;
      ::closedir(dir);
      if (!failed) {
        fresh->types.reserve(entries.size());
        const std::string_view all = fresh->names;
        for (const auto& e : entries) fresh->types.emplace(all.substr(e.at, e.size), e.type);
        listing = by_folder_.emplace(id, std::move(fresh)).first->second.get();
      }
    }
    return by_text_.emplace(text, listing).first->second;
  }

  // Each spelling of a folder once: its listing, or none when it has none.
  TextMap<Listing*> by_text_;
  const std::pair<const std::string, Listing*>* last_ = nullptr;
  std::unordered_map<FolderId, std::unique_ptr<Listing>, FolderIdHash> by_folder_;
};

}  // namespace

Status move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: check, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(io_error_at(EEXIST, to));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    e = errno;
  }
  return std::unexpected(io_error_at(e, e == EEXIST || e == EISDIR || e == ENOTEMPTY ? to : from));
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
    // Reserved above, the list keeps the path where it is for a queued read-back; a
    // failed one's file goes with the discard.
    if (auto checked = run.read_backs.check(staged.back().staged, items[i].bytes, run.digests.get(i)); !checked) {
      return fail(checked.error());
    }
  }
  if (auto settled = run.read_backs.settle(); !settled) return fail(settled.error());
  return staged;
}

void discard_staged(const std::vector<StagedFile>& files) {
  for (const auto& file : files) {
    struct stat st {};
    if (::lstat(file.staged.c_str(), &st) != 0) continue;
    if (::unlink(file.staged.c_str()) != 0 && errno != ENOENT) {
      warn(fmt::format("discard {}: {}", display_path(file.staged), io_error_at(errno, file.staged).text()));
    }
  }
}

Result<std::vector<fs::path>> commit_staged(const std::vector<StagedFile>& staged, const std::vector<fs::path>& retire,
                                            const MoveFile& move) {
  RollbackJournal journal;
  auto undo = [&](AppError cause) -> AppError {
    bool clean = true;
    for (auto it = journal.placed.rbegin(); it != journal.placed.rend(); ++it) {
      if (::unlink(it->c_str()) != 0 && errno != ENOENT) {
        clean = false;
        warn(fmt::format("rollback: remove {}: {}", display_path(*it), io_error_at(errno, *it).text()));
      }
    }
    for (auto it = journal.retired.rbegin(); it != journal.retired.rend(); ++it) {
      if (auto back = move(it->second, it->first); !back) {
        clean = false;
        warn(fmt::format("rollback: restore {}: {}", display_path(it->first), back.error().text()));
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
  TargetFolders folders;
  auto retire_if_present = [&](const fs::path& candidate, bool present) -> Status {
    if (!present) return {};
    fs::path old = fsx::append_to_file_name(candidate, ".vrk-old");
    if (auto removed = fsx::remove_path(old); !removed) return removed;
    if (auto moved = move(candidate, old); !moved) return moved;
    folders.renamed(candidate, old);
    journal.retired.emplace_back(candidate, std::move(old));
    return {};
  };
  for (const auto& path : retire) {
    if (auto ok = retire_if_present(path, is_existing_regular_file(path)); !ok) return std::unexpected(undo(ok.error()));
  }
  // The targets' folders are listed only now, after every retire path was handled.
  for (const auto& file : staged) {
    if (auto ok = retire_if_present(file.target, folders.is_regular_file(file.target)); !ok) {
      return std::unexpected(undo(ok.error()));
    }
  }
  journal.placed.reserve(staged.size());
  for (const auto& file : staged) {
    if (auto moved = move(file.staged, file.target); !moved) return std::unexpected(undo(moved.error()));
    journal.placed.push_back(file.target);
  }
  for (const auto& [path, old] : journal.retired) {
    if (auto removed = fsx::remove_path(old); !removed) {
      warn(fmt::format("remove the retired {}: {}", display_path(old), removed.error().text()));
    }
  }
  return std::move(journal.placed);
}

}  // namespace velkaro

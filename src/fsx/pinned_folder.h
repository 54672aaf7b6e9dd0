// Folders held by their handles (FolderHandle, PinnedFolder), and removals that a folder
// swapped for a link cannot lead outside the path they are given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Removes a file, a link or a whole folder tree; a missing path counts as removed. The
// tree is removed through folder handles (FolderHandle::remove_entry), so a folder
// swapped for a link meanwhile cannot lead the removal outside the path.
Status remove_path(const fs::path& path);

// Refuses relative paths, "." and ".." components, paths of fewer than two components
// and the home folder with InvalidPath "refusing to delete {}".
Status check_removable_path(const fs::path& path);

enum class EntryKind : std::uint8_t { Folder, Link, Other };

// A folder held by its handle: the entries named through it are the entries of this very
// folder, whatever is renamed or swapped for a link around it meanwhile.
class FolderHandle {
 public:
  // The folder at the path, links on the way followed.
  static Result<FolderHandle> open(const fs::path& path);
  // The folder of that name inside this one; a link there is refused.
  Result<FolderHandle> open_folder(const std::string& name) const;

  // The entry names in listing order, "." and ".." left out.
  Result<std::vector<std::string>> entry_names() const;
  // What the entry itself is (a link is not followed).
  Result<EntryKind> entry_kind(const std::string& name) const;
  // Removes the entry: a file or a link itself (never what it points to), or a folder
  // with its tree, walked through handles too. The lengths of the removed entries that
  // are neither folders nor links are added to *freed. A missing entry counts as removed.
  Status remove_entry(const std::string& name, std::uint64_t* freed = nullptr) const;

  const fs::path& path() const { return path_; }
  // The descriptor, for the *at calls of code that works inside this folder.
  int fd() const { return fd_; }
  // Where the folder is now, every link resolved, as the system tells it for the open
  // descriptor; none when it cannot tell or the folder has been removed.
  std::optional<fs::path> real_path() const;
  // A handle of its own on the folder that an open descriptor names (it is duplicated).
  static Result<FolderHandle> of_descriptor(int fd, fs::path path);

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  ~FolderHandle();

 private:
  FolderHandle(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;  // for messages
};

// A folder held by its handle once its real path was found inside a root folder: what is
// copied into it, out of it or removed from it stays in that very folder, whatever is
// swapped for a link on the way meanwhile. The copies between pinned folders below never
// follow a link inside them.
class PinnedFolder {
 public:
  // The folder at the path (below `root` by its text) when its real path, every link on
  // the way resolved, lies inside the real path of `root` by whole components; with
  // no_links only when no link below `root` was followed on the way. `root` itself is
  // taken as the caller names it. InvalidPath "refusing to use {}" for a folder
  // elsewhere; the system's error (ENOENT, ENOTDIR, ...) when it cannot be opened.
  static Result<PinnedFolder> open(const fs::path& path, const fs::path& root, bool no_links = false);
  // open, after creating the missing folders from `root` on, each one made through the
  // handle of its parent.
  static Result<PinnedFolder> make(const fs::path& path, const fs::path& root);
  // The real folder of that name inside this one; a link there is refused (ELOOP).
  Result<PinnedFolder> open_folder(const std::string& name) const;
  // open_folder, after creating the folder when nothing has that name.
  Result<PinnedFolder> make_folder(const std::string& name) const;

  // Names of the entries that are neither folders nor links, in listing order; a listing
  // that fails part way is the error, never a shorter list.
  Result<std::vector<std::string>> file_names() const;
  // Names of all entries, in listing order.
  Result<std::vector<std::string>> entry_names() const;
  // Something has that name (a link counts, and is not followed).
  bool has_entry(const std::string& name) const;
  // Removes the entry: a file or a link itself, or a folder with its tree; a missing
  // entry counts as removed.
  Status remove(const std::string& name) const;
  // Renames an entry of this folder; RENAME_NOREPLACE, so nothing there is replaced.
  Status rename_new(const std::string& from, const std::string& to) const;
  // read_file_bytes of the regular file of that name in this folder; a link there is
  // refused (ELOOP), never followed.
  Result<std::string> read_file(const std::string& name, std::uint64_t max_bytes) const;
  // write_file_atomic of the file of that name in this folder.
  Status write_file_atomic(const std::string& name, std::string_view bytes) const;

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  PinnedFolder(PinnedFolder&& other) noexcept;
  PinnedFolder& operator=(PinnedFolder&& other) noexcept;
  ~PinnedFolder();

 private:
  PinnedFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;  // O_RDONLY | O_DIRECTORY, so it can be listed too
  fs::path path_;
};

// A folder held for the length of a change (the client state folder, the game client):
// while it is held, every path inside it that the calls of this toolkit are given is
// reached through its handle, never through the names above it again, so that a folder
// on the way swapped for a link meanwhile leads nowhere else. Paths keep their own text
// (records, messages); only where they are opened changes.
class HeldRoot {
 public:
  explicit HeldRoot(PinnedFolder folder);
  HeldRoot(HeldRoot&& other) noexcept = default;
  HeldRoot& operator=(HeldRoot&& other) noexcept;
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  ~HeldRoot();

  const PinnedFolder& folder() const { return *folder_; }

 private:
  void release();
  // Shared with every HeldPath spelled through it, so that its descriptor outlives them.
  std::shared_ptr<PinnedFolder> folder_;
};

// A path as through_held spells it. The held folder's descriptor stays open while this
// lives: a command on another thread that spelled a path through it just before the
// change let go still reaches that folder, never another that took the number.
class HeldPath {
 public:
  HeldPath(fs::path path, std::shared_ptr<const PinnedFolder> keep = {})
      : path_(std::move(path)), keep_(std::move(keep)) {}
  const char* c_str() const { return path_.c_str(); }
  const fs::path& path() const { return path_; }
  operator const fs::path&() const { return path_; }

 private:
  fs::path path_;
  std::shared_ptr<const PinnedFolder> keep_;
};

// The path as the innermost held folder it lies in reaches it ("/proc/self/fd/<fd>/<rest>");
// any other path as it is. For a path that names an entry to rename or remove, the
// entry's folder is what goes through: through_held(parent) / name.
HeldPath through_held(const fs::path& path);

// A file, link or folder tree listed in full before anything of it goes, so that a
// listing that fails leaves it whole: the removal then unlinks what was listed without
// reading any folder again. Entries gone meanwhile count as removed; a folder that
// gained entries since is emptied as remove_path would.
class ListedRemoval {
 public:
  // The entry at the path (its parent taken as the caller names it, links followed);
  // refused like remove_path; a missing entry lists as nothing to remove.
  static Result<ListedRemoval> list(const fs::path& path);
  // The entry `name` of a held folder, walked through handles.
  static Result<ListedRemoval> list_in(const PinnedFolder& folder, const std::string& name);
  ListedRemoval() = default;

  Status remove() const;
  // The entry `name` of the held folder it was listed in.
  Status remove_in(const PinnedFolder& folder) const;
  bool empty() const { return !root_; }

  struct Node {
    std::string name;
    bool folder = false;
    std::vector<Node> children;
  };

 private:
  fs::path path_;
  std::optional<Node> root_;
};

// remove_path, with the entry first renamed into `removing` under a name nothing there
// holds: no reader meets it half removed. `removing` is a folder of the manager's own
// that nothing else writes into (made when missing); a removal that a kill stops there is
// finished by start-up, which empties it. An entry on another disk than that folder is
// removed where it is.
Status remove_path_at_once(const fs::path& path, const fs::path& removing);
// The same, split at the rename: its error when the entry keeps its name; once renamed,
// the removal's error (if any) as the value, the rest being left to start-up.
Result<std::optional<AppError>> remove_path_renamed(const fs::path& path, const fs::path& removing);
// The entry `name` of the folder open as `parent` (at `path`) renamed into `removing` under
// a name nothing there holds, then removed there: the rename's error when it keeps its
// name, else the removal's error, if any. Where `removing` lies on another disk the entry
// is removed where it is, through `parent`, and that removal's error is the error.
Result<std::optional<AppError>> remove_entry_renamed(int parent, const std::string& name, const fs::path& path,
                                                     const fs::path& removing);

}  // namespace velkaro::fsx

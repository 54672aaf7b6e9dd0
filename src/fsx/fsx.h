// The file toolkit: atomic writes, guarded removal, verified copies, walks and hashes.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"

struct dirent;

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Writes a complete new file beside the target and renames it over the target, so a
// reader sees either the old file or the whole new one. Creates missing folders.
Status write_file_atomic(const fs::path& target, std::string_view bytes);

// Read limits shared by several readers. Each fits what its files hold with room to
// spare, and keeps a sparse or endless file from filling memory.
// The manager's records and the small files of the game, its launcher and the desktop.
inline constexpr std::uint64_t kRecordReadLimit = 4 * 1024 * 1024;
// Whole documents: the component catalog, the mod pack's settings and profiles.
inline constexpr std::uint64_t kDocumentReadLimit = 16 * 1024 * 1024;

// The whole content of a regular file (links followed) of at most `max_bytes` bytes.
// Opened non-blocking and checked with fstat, so a FIFO or a device never blocks or
// streams without end; a longer file fails with EFBIG before reading (by its size) and
// while reading (it may grow meanwhile), so no more than max_bytes + 1 bytes are held.
Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t max_bytes);
// The error of read_file_bytes for a file over its limit.
bool is_too_large(const AppError& error);
// The first `max_bytes` bytes of a regular file (all of a shorter one), opened like
// read_file_bytes; for readers whose rule is "read at most N bytes".
Result<std::string> read_file_prefix(const fs::path& path, std::uint64_t max_bytes);

// The path with the suffix appended to its last component; a path without a file name
// (a root, or ending in "..") gets the suffix as a new last component.
fs::path append_to_file_name(const fs::path& path, std::string_view suffix);

// Replaces the target folder by a full copy of the source folder, keeping the old
// content until the copy is complete. The leftovers of an earlier replacement that was
// killed are settled first, as settle_replaced_dir does.
Status replace_dir(const fs::path& source, const fs::path& target);

// Removes a file, a link or a whole folder tree; a missing path counts as removed. The
// tree is removed through folder handles (FolderHandle::remove_entry), so a folder
// swapped for a link meanwhile cannot lead the removal outside the path.
Status remove_path(const fs::path& path);

// Refuses relative paths, "." and ".." components, paths of fewer than two components
// and the home folder with InvalidPath "refusing to delete {}".
Status check_removable_path(const fs::path& path);

// A folder that is not a link.
bool is_directory(const fs::path& path);
// The path, links followed, can be examined.
bool path_exists(const fs::path& path);
// Total length of the files in the tree; links below the path are not followed.
std::uint64_t dir_size(const fs::path& path);

// What one walk of a tree found: the entries that are neither folders nor links, and
// the sum of their lengths.
struct TreeTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// One walk below the folder (the folder itself is followed when it is a link, links below
// it never are); entries that cannot be read are passed over, a folder that cannot be
// opened gives nothing. bytes is dir_size of the folder.
TreeTally tally_tree(const fs::path& folder);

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

enum class MissingFolder : std::uint8_t { IsError, IsEmpty };
// One pass over the entries of the folder (opendir and readdir, "." and ".." left out).
// `each` gets the listing's descriptor, for *at calls inside the folder, and the entry,
// and answers 0 to go on or the errno that ends the listing. A listing that stops on an
// error is that error at the folder, never a shorter list; with IsEmpty a missing folder
// (or a file in its place) lists nothing.
Status for_each_entry(const fs::path& folder, MissingFolder missing,
                      const std::function<int(int folder_fd, const struct dirent& entry)>& each);

// Full paths of the entries directly in the folder that are neither folders nor links,
// in the order the system lists them. A missing folder (or a file in its place) holds
// nothing; any other failure to list it, or to tell what an entry is, is the error.
Result<std::vector<fs::path>> list_files(const fs::path& folder);

// The name unchanged when it is safe as a package file name under Windows rules
// (the game runs under Wine); InvalidPath "bad package file name {}" otherwise.
Result<std::string> check_file_name(std::string_view name);
bool ends_with_dot_or_space(std::string_view text);

// SHA-256 of the file's content as 64 lowercase hexadecimal characters.
Result<std::string> sha256_file(const fs::path& path);
// Both are readable non-folders of equal length and equal digest.
bool same_file_content(const fs::path& a, const fs::path& b);

// Copies to target + ".part", checks the copy (against the expected digest, or against
// the source), then renames it over the target. The target is untouched on failure.
Status copy_file_verified(const fs::path& source, const fs::path& target,
                          std::optional<std::string_view> expected_sha256);

// Copies the regular files and folders of the source tree into the target folder; links
// below the source are skipped, and a link in the target where a file or folder goes is
// replaced (a file) or refused (a folder), never written through. Returns the bytes
// copied. Files are copied by the kernel (a reflink where the file system shares
// extents, else copy_file_range).
Result<std::uint64_t> copy_tree(const fs::path& source, const fs::path& target);
// copy_tree for a folder (links followed), otherwise a copy of the one file.
Status copy_path(const fs::path& source, const fs::path& target);

// Plain copies of the files (links followed) into the folder under their own names; an
// entry of such a name is replaced, never written through. The copies run on a few
// threads; the first failure in file order is returned, and files after it may have
// been copied too. Returns the bytes copied.
Result<std::uint64_t> copy_files_into(const std::vector<fs::path>& files, const fs::path& folder);
// copy_file_verified of each file to the folder under its own name, without an expected
// digest (each copy compared with its source byte for byte), as a loop in file order
// would do it: the first failure ends it, the files before it are in place and no
// ".part" file is left. Copies and checks of later files run ahead on a few threads.
Status copy_files_verified_into(const std::vector<fs::path>& files, const fs::path& folder);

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

// copy_files_into between pinned folders: the regular files of those names in `from`
// (a link there is passed over, never followed).
Result<std::uint64_t> copy_files_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                      const PinnedFolder& into);
// copy_files_verified_into between pinned folders; a link in `from` is refused.
Status copy_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                const PinnedFolder& into);
// copy_files_verified_into without the renames: each file ends as "<name>.part" in `into`,
// checked against its source, for a caller that places them itself. On failure no
// ".part" of these names is left.
Status stage_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                 const PinnedFolder& into);
// copy_file_verified into the pinned folder under the name: the copy is checked against
// the expected digest, else against its source, and renamed into place through the
// folder's handle, so a folder swapped for a link meanwhile receives nothing.
Status copy_file_verified(const fs::path& source, const PinnedFolder& into, const std::string& name,
                          std::optional<std::string_view> expected_sha256);
// copy_tree of the content of one pinned folder into another.
Result<std::uint64_t> copy_tree(const PinnedFolder& from, const PinnedFolder& into);
// Copies the entry `name` of `from` to `target_name` in `into` without following it: a
// link as the same link, a folder with its tree (copy_tree), a regular file as a file.
// A file or link already at the target is replaced, never written through.
Status copy_entry(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                  const std::string& target_name);
// replace_dir of the folder `name` of `parent` by a copy of `source`, every step through
// the handle of `parent`.
Status replace_dir(const PinnedFolder& source, const PinnedFolder& parent, const std::string& name);
// What a replace_dir of the folder `name` of `parent` that was killed part-way left
// beside it: "<name>.vrk-old" goes back under the name when nothing holds it (killed
// between the two renames) and goes otherwise (the swap was made); "<name>.vrk-new"
// goes. So the folder holds its old content, or the new one once it was swapped in.
// replace_dir settles so before its own work.
Status settle_replaced_dir(const PinnedFolder& parent, const std::string& name);

// remove_path, with the entry first renamed to "<name>.vrk-new" in its folder: no reader
// meets it half removed, and a removal that a kill stops there is finished by the
// start-up clean-up of leftovers.
Status remove_path_at_once(const fs::path& path);

// Seconds since 1970-01-01 UTC in 100 ns steps; 0.0 for a time before 1970.
double unix_seconds(const std::timespec& time);
double now_unix_seconds();

}  // namespace velkaro::fsx

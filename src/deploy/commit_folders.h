// The folders of one commit of staged packages, each opened once, with the listings that
// tell which targets are there. Used by commit_staged only.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "deploy/commit.h"
#include "deploy/staging.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::commit_detail {

using FolderPtr = std::shared_ptr<const fsx::FolderHandle>;

// A path split at its last "/" without copies: the folder's text ("/" for the root,
// "." for none) and the name.
struct PathParts {
  std::string_view folder;
  std::string_view name;
};
PathParts split_path(const std::filesystem::path& path);

// rename(2) between two folders that refuses to replace an existing entry; the paths
// name the two entries in errors.
Status rename_without_replacing(int from_dir, const char* from_name, int to_dir, const char* to_name,
                                const std::filesystem::path& from, const std::filesystem::path& to);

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

  static void list(Folder& folder);

  const RetireFolderCheck& may_retire_in_;
  std::deque<Folder> folders_;
  std::unordered_map<std::pair<dev_t, ino_t>, Folder*, FolderIdHash> by_id_;
  std::unordered_map<std::string, Folder*, TextHash, std::equal_to<>> by_text_;
  const std::pair<const std::string, Folder*>* last_ = nullptr;
};

}  // namespace velkaro::commit_detail

#include "deploy/commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "deploy/commit_folders.h"
#include "fsx/fsx.h"

namespace velkaro {

namespace fs = std::filesystem;
using commit_detail::CommitFolders;
using commit_detail::rename_without_replacing;
using commit_detail::split_path;

Status move_without_replacing(const fs::path& from, const fs::path& to) {
  return rename_without_replacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), from, to);
}

Result<std::vector<fs::path>> commit_staged(const std::vector<StagedFile>& staged, const std::vector<fs::path>& retire,
                                            recovery::WorkRecord& record, const MoveFile& move,
                                            const RetireFolderCheck& may_retire_in) {
  using Folder = CommitFolders::Folder;
  CommitFolders folders(staged, may_retire_in);
  auto rename_in = [&](Folder& from_folder, const std::string& from_name, Folder& to_folder, const std::string& to_name,
                       const fs::path& from, const fs::path& to) -> Status {
    if (move) return move(from, to);
    return rename_without_replacing(from_folder.handle->fd(), from_name.c_str(), to_folder.handle->fd(), to_name.c_str(), from, to);
  };
  // The candidates are the retire paths in their order, then the targets. One that
  // comes again (equal to one before it) needs no set to be skipped: the first time it
  // was either retired, so it is absent now, or no regular file, which it still is not,
  // and the presence checks see the disk as the retirements leave it.
  auto retire_if_present = [&](const fs::path& candidate, Folder* folder, std::string_view name, bool present) -> Status {
    if (!present) return {};
    std::string file(name);
    const int fd = folder->handle->fd();
    // A name nothing holds, so no one's entry of that name is touched.
    const std::string old_name = fsx::free_name_at(fd, file, fsx::kAsideSuffix);
    fs::path old = candidate.parent_path() / old_name;
    // The refusals of remove_path for the old name stand.
    if (auto removable = fsx::check_removable_path(old); !removable) return removable;
    if (auto noted = record.will_set_aside(folder->handle->path(), fd, file, old_name); !noted) return noted;
    if (auto moved = rename_in(*folder, file, *folder, old_name, candidate, old); !moved) return moved;
    CommitFolders::renamed(*folder, file, old_name);
    return {};
  };
  for (const auto& path : retire) {
    auto [folder_text, name] = split_path(path);
    Folder* folder = folders.of(folder_text);
    bool present = folder != nullptr && folder->allowed && CommitFolders::is_regular_file(*folder, name);
    if (auto ok = retire_if_present(path, folder, name, present); !ok) return std::unexpected(ok.error());
  }
  // The targets' folders are listed only now, after every retire path was handled.
  std::vector<Folder*> target_folders;
  target_folders.reserve(staged.size());
  for (const auto& file : staged) {
    Folder* folder = folders.of_target(file);
    target_folders.push_back(folder);
    std::string_view name = split_path(file.target).name;
    bool present = folder != nullptr && CommitFolders::is_listed_regular_file(*folder, name);
    if (auto ok = retire_if_present(file.target, folder, name, present); !ok) return std::unexpected(ok.error());
  }

  // What is placed, in one write per folder, each name with the identity of the staged
  // file that takes it: an undo removes only that file, and then puts back what was set
  // aside under the name.
  std::vector<Folder*> sources;
  sources.reserve(staged.size());
  // By folder, spelled as the staging spelled it on the record, so that each placement
  // names its staged entry's folder as that entry's stage line does.
  std::vector<std::pair<fs::path, std::vector<recovery::MadeEntry>>> made;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const StagedFile& file = staged[i];
    Folder* to = target_folders[i];
    Folder* from = file.folder ? to : folders.of(split_path(file.staged).folder);
    sources.push_back(from);
    if (to == nullptr || from == nullptr) return std::unexpected(io_error_at(ENOENT, file.target));
    std::string name(split_path(file.target).name);
    std::string staged_name(split_path(file.staged).name);
    // Taken by the staging from the file it wrote, else read here.
    std::optional<recovery::Identity> identity = file.identity;
    if (!identity) {
      auto now = recovery::identity_at(from->handle->fd(), staged_name, from->handle->path());
      if (!now) return std::unexpected(now.error());
      if (!*now) return std::unexpected(io_error_at(ENOENT, file.staged));
      identity = std::move(*now);
    }
    const fs::path& spelled = file.folder ? file.folder->path() : to->handle->path();
    auto group = std::find_if(made.begin(), made.end(), [&](const auto& g) { return g.first.native() == spelled.native(); });
    if (group == made.end()) group = made.insert(made.end(), {spelled, {}});
    group->second.push_back({std::move(name), std::move(*identity), from == to ? std::move(staged_name) : std::string()});
  }
  for (const auto& [folder, names] : made) {
    if (auto noted = record.will_make(folder, names); !noted) return std::unexpected(noted.error());
  }

  std::vector<fs::path> placed;
  placed.reserve(staged.size());
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const StagedFile& file = staged[i];
    std::string name(split_path(file.target).name);
    if (auto moved = rename_in(*sources[i], std::string(split_path(file.staged).name), *target_folders[i], name, file.staged,
                               file.target);
        !moved) {
      return std::unexpected(moved.error());
    }
    placed.push_back(file.target);
  }
  return placed;
}

}  // namespace velkaro

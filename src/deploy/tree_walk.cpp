#include "deploy/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "fsx/paths.h"
#include "fsx/pinned_folder.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// What an entry is, links not followed; DT_UNKNOWN when it is gone since it was listed.
Result<unsigned char> entry_type(int dir_fd, const dirent& entry, const fs::path& folder) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return DT_UNKNOWN;
    return std::unexpected(io_error_at(errno, folder / entry.d_name));
  }
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_FIFO;
}

// One folder's entries into `out` and its subfolders onto `pending`; passing over failures,
// an entry that cannot be examined is left out and the listing goes on.
Status list_level(const fs::path& path, int level, std::optional<int> max_depth, bool pass_over_failures,
                  std::vector<TreeFile>& out, std::vector<std::pair<fs::path, int>>& pending) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (level == 0 ? 0 : O_NOFOLLOW);
  int fd = ::open(fsx::through_held(path).c_str(), flags);
  if (fd < 0) {
    // Nothing there, or (below the root) no longer a folder since it was listed.
    if (fsx::is_missing(errno) || (level > 0 && errno == ELOOP)) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int failed = errno;
    ::close(fd);
    return std::unexpected(io_error_at(failed, path));
  }
  Status status;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // A listing that stops on an error is no complete answer.
      if (errno != 0) status = std::unexpected(io_error_at(errno, path));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto type = entry_type(fd, *entry, path);
    if (!type && pass_over_failures) continue;
    if (!type) {
      status = std::unexpected(type.error());
      break;
    }
    if (*type == DT_UNKNOWN || *type == DT_LNK) continue;
    if (*type == DT_DIR) {
      if (!max_depth || level + 1 < *max_depth) pending.emplace_back(path / name, level + 1);
      continue;
    }
    if (!max_depth || level + 1 <= *max_depth) out.push_back({path / name, *type == DT_REG});
  }
  ::closedir(dir);
  return status;
}

Result<std::vector<TreeFile>> walk(const fs::path& folder, std::optional<int> max_depth, bool pass_over_failures) {
  std::vector<TreeFile> out;
  // (folder, its level): the root is level 0 and the only one opened through a link.
  std::vector<std::pair<fs::path, int>> pending{{folder, 0}};
  while (!pending.empty()) {
    auto [path, level] = std::move(pending.back());
    pending.pop_back();
    auto listed = list_level(path, level, max_depth, pass_over_failures, out, pending);
    if (!listed && !pass_over_failures) return std::unexpected(listed.error());
  }
  return out;
}

}  // namespace

Result<std::vector<TreeFile>> walk_tree_files(const fs::path& folder, std::optional<int> max_depth) {
  return walk(folder, max_depth, false);
}

std::vector<TreeFile> walk_readable_tree_files(const fs::path& folder, std::optional<int> max_depth) {
  return *walk(folder, max_depth, true);
}

void sort_by_components(std::vector<fs::path>& paths) {
  // With every run of separators made one NUL, which no name holds and which sorts before
  // every other byte, plain byte order of the texts is the order component by component.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string key;
    key.reserve(paths[i].native().size());
    for (char c : paths[i].native()) {
      if (c != '/') {
        key.push_back(c);
      } else if (key.empty() || key.back() != '\0') {
        key.push_back('\0');
      }
    }
    keys.emplace_back(std::move(key), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<fs::path> sorted;
  sorted.reserve(paths.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(paths[i]));
  paths = std::move(sorted);
}

}  // namespace velkaro

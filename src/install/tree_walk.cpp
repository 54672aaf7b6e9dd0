#include "install/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// What an entry is, links not followed; DT_UNKNOWN when it cannot be examined.
unsigned char entry_type(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_FIFO;
}

}  // namespace

std::vector<TreeFile> walk_tree_files(const fs::path& folder, std::optional<int> max_depth) {
  std::vector<TreeFile> out;
  // (folder, its level): the root is level 0 and the only one opened through a link.
  std::vector<std::pair<fs::path, int>> pending{{folder, 0}};
  while (!pending.empty()) {
    auto [path, level] = std::move(pending.back());
    pending.pop_back();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (level == 0 ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry_type(fd, *entry);
      if (type == DT_UNKNOWN || type == DT_LNK) continue;
      if (type == DT_DIR) {
        if (!max_depth || level + 1 < *max_depth) pending.emplace_back(path / name, level + 1);
        continue;
      }
      if (!max_depth || level + 1 <= *max_depth) out.push_back({path / name, type == DT_REG});
    }
    ::closedir(dir);
  }
  return out;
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

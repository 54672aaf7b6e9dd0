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
  // path::compare goes component by component and compares each one's native bytes.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

}  // namespace velkaro

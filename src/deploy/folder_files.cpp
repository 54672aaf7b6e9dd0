/*
 * Lists the files directly in a folder and hashes paths from their text. Each entry goes through a
 * callback that answers 0 or an errno value, and an error of the listing discards what was
 * collected.
 */
#include "deploy/folder_files.h"

#include <dirent.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "fsx/fsx.h"

namespace velkaro {

Result<std::vector<FolderFile>> list_folder_files(const std::filesystem::path& folder) {
  std::vector<FolderFile> out;
  // No folder there: nothing in it.
  auto listed = fsx::for_each_entry(folder, fsx::MissingFolder::IsEmpty, [&](int folder_fd, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;  // gone since it was listed
      }
      // DT_FIFO stands for whatever is left, such as sockets and devices: the entry is kept, but
      // not as a regular file.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type != DT_DIR && type != DT_LNK) out.push_back({entry.d_name, type == DT_REG});
    return 0;
  });
  if (!listed) return std::unexpected(listed.error());
  return out;
}

std::size_t PathHash::operator()(const std::filesystem::path& path) const noexcept {
  const std::string& text = path.native();
  // Both branches hash a string_view, so "a//b", collapsed to "a/b", gets the hash of a plain
  // "a/b".
  if (text.find("//") == std::string::npos) return std::hash<std::string_view>{}(text);
  std::string collapsed;
  collapsed.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  return std::hash<std::string_view>{}(collapsed);
}

}  // namespace velkaro

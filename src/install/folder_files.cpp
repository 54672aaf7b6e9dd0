/*
 * Lists what lies directly in a folder, leaving out folders and links, and hashes paths so that
 * repeated slashes make no difference. A folder that does not exist counts as empty, while a
 * listing that breaks off is an error.
 */
#include "install/folder_files.h"

#include <dirent.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <cstring>

namespace velkaro {

Result<std::vector<FolderFile>> list_folder_files(const std::filesystem::path& folder) {
  std::vector<FolderFile> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // No folder there: nothing in it.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(io_error_at(errno, folder));
  }
  int failed = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failed = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    // Some file systems report no type. The lookup does not follow links, so they are skipped in
    // this case too; DT_FIFO stands for whatever else is not a regular file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        failed = errno;
        break;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_DIR || type == DT_LNK) continue;
    out.push_back({entry->d_name, type == DT_REG});
  }
  ::closedir(dir);
  // A listing that stops on an error is no complete answer.
  if (failed != 0) return std::unexpected(io_error_at(failed, folder));
  return out;
}

std::size_t PathHash::operator()(const std::filesystem::path& path) const noexcept {
  const std::string& text = path.native();
  // Paths compare by component, so /g//m equals /g/m and both must hash alike. Text without a
  // double slash is hashed without a copy.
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

/*
 * Splits paths, renames without replacing and reads folder listings for the commit. A listing is a
 * shortcut: when it fails, the folder stays unlisted and the presence check falls back to a stat
 * of the single name.
 */
#include "deploy/commit_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkaro::commit_detail {

namespace fs = std::filesystem;

PathParts split_path(const fs::path& path) {
  std::string_view text = path.native();
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {".", text};
  return {slash == 0 ? std::string_view("/") : text.substr(0, slash), text.substr(slash + 1)};
}

Status rename_without_replacing(int from_dir, const char* from_name, int to_dir, const char* to_name,
                                const fs::path& from, const fs::path& to) {
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: check, then rename.
    struct stat st {};
    if (::fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(io_error_at(EEXIST, to));
    if (::renameat(from_dir, from_name, to_dir, to_name) == 0) return {};
    e = errno;
  }
  // EEXIST, EISDIR and ENOTEMPTY concern what stands at the destination, so the error names that
  // path; other codes name the source.
  return std::unexpected(io_error_at(e, e == EEXIST || e == EISDIR || e == ENOTEMPTY ? to : from));
}

void CommitFolders::list(Folder& folder) {
  // A descriptor of its own for the listing: "." is the folder, wherever it now is.
  int fd = ::openat(folder.handle->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  struct Entry {
    std::size_t at, size;
    unsigned char type;
  };
  std::vector<Entry> entries;
  // A null from readdir means either the end or a failure, and errno alone tells them apart, so it
  // has to start at zero.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::size_t size = std::strlen(entry->d_name);
    // Offsets, not views, because appending can reallocate the string. Names "a.jar" and "b.jar"
    // give {0, 5} and {5, 5}, cut into views once the string has stopped growing.
    entries.push_back({folder.names.size(), size, entry->d_type});
    folder.names.append(entry->d_name, size);
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) {
    folder.names.clear();
    return;
  }
  folder.types.reserve(entries.size());
  const std::string_view all = folder.names;
  for (const auto& e : entries) folder.types.emplace(all.substr(e.at, e.size), e.type);
  folder.listed = true;
}

}  // namespace velkaro::commit_detail

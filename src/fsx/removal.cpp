#include "fsx/pinned_folder.h"

#include <fcntl.h>
#include <pwd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "fsx/folder_internal.h"
#include "fsx/paths.h"
#include "fsx/working_names.h"

namespace velkaro::fsx {
using namespace detail;

namespace detail {

// Unlinks an entry that is not a folder, adding its length to *freed (a link adds
// nothing); 0 or an errno value, EISDIR when it is a folder.
int unlink_entry(int parent, const char* name, std::uint64_t* freed) {
  std::uint64_t length = 0;
  if (freed != nullptr) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    Kind kind = kind_of_mode(st.st_mode);
    if (kind == Kind::Folder) return EISDIR;
    if (kind == Kind::Other) length = static_cast<std::uint64_t>(st.st_size);
  }
  if (::unlinkat(parent, name, 0) != 0) return errno == ENOENT ? 0 : errno;
  if (freed != nullptr) *freed += length;
  return 0;
}

// Empties and removes the real folder `name` of `parent`; 0 or an errno value.
int remove_folder_at(int parent, const char* name, std::uint64_t* freed) {
  int fd = open_folder_at(parent, name);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // No longer a folder (a link or a file now): the entry itself goes, nothing behind it.
    if (errno == ELOOP || errno == ENOTDIR) return unlink_entry(parent, name, freed);
    return errno;
  }
  Listing listing(fd);
  if (!listing.is_open()) return errno;
  // Entries are removed while the folder is read; a file system that then skips some
  // gets another pass.
  for (int pass = 0;; ++pass) {
    bool removed_any = false;
    while (const struct dirent* entry = listing.next()) {
      if (int e = remove_at(listing.fd(), entry->d_name, kind_of_dirent(entry->d_type), freed); e != 0) return e;
      removed_any = true;
    }
    if (errno != 0) return errno;
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY || !removed_any || pass == 2) return errno;
    listing.rewind();
  }
}

// Removes one entry of `parent` of the kind its listing gave; 0 or an errno value.
int remove_at(int parent, const char* name, Kind kind, std::uint64_t* freed) {
  if (kind == Kind::Unknown) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    kind = kind_of_mode(st.st_mode);
  }
  if (kind == Kind::Folder) return remove_folder_at(parent, name, freed);
  int e = unlink_entry(parent, name, freed);
  // A folder since it was listed.
  if (e == EISDIR) return remove_folder_at(parent, name, freed);
  return e;
}

}  // namespace detail

namespace {

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_home_folder(const fs::path& path) {
  auto home = home_folder();
  if (!home) return false;
  return without_trailing_separators(path.lexically_normal()) ==
         without_trailing_separators(home->lexically_normal());
}

}  // namespace

Status check_removable_path(const fs::path& path) {
  auto refuse = [&] {
    return std::unexpected(new_coded_error(
        ErrorCode::InvalidPath, fmt::format("refusing to delete {}", error_path(path))));
  };
  if (!path.is_absolute()) return refuse();
  int names = 0;
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") return refuse();
    ++names;
  }
  if (names < 2 || is_home_folder(path)) return refuse();
  return {};
}

Status remove_path(const fs::path& path) {
  if (auto ok = check_removable_path(path); !ok) return ok;
  fs::path p = without_trailing_separators(path);
  // The checks leave an absolute path of two names or more without "." or "..": it has
  // a parent and a last name. The parent is taken as the caller names it, links followed.
  Fd parent(::open(through_held(p.parent_path()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (fsx::is_missing(errno)) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  std::string name = p.filename().native();
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (fsx::is_missing(errno)) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  if (int e = remove_at(parent.get(), name.c_str(), kind_of_mode(st.st_mode), nullptr); e != 0) {
    return std::unexpected(io_error_at(e, path));
  }
  return {};
}

Result<std::optional<AppError>> remove_path_renamed(const fs::path& path, const fs::path& removing) {
  if (auto ok = check_removable_path(path); !ok) return std::unexpected(ok.error());
  fs::path p = without_trailing_separators(path);
  // Taken as the caller names it, links followed, as remove_path does.
  fs::path parent_path = p.parent_path();
  auto parent = PinnedFolder::open(parent_path, parent_path);
  if (!parent) {
    int e = parent.error().sys_errno();
    if (fsx::is_missing(e)) return std::optional<AppError>();
    return std::unexpected(parent.error());
  }
  std::string name = p.filename().native();
  if (!parent->has_entry(name)) return std::optional<AppError>();
  return remove_entry_renamed(parent->fd(), name, p, removing);
}

Result<std::optional<AppError>> remove_entry_renamed(int parent, const std::string& name, const fs::path& path,
                                                     const fs::path& removing) {
  std::error_code ec;
  fs::create_directories(removing, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), removing));
  auto bin = PinnedFolder::open(removing, removing);
  if (!bin) return std::unexpected(bin.error());
  const std::string doomed = free_name(*bin, name, "");
  if (::renameat2(parent, name.c_str(), bin->fd(), doomed.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e != EXDEV || !is_plain_name(name)) return std::unexpected(io_error_at(e, path));
    // Another disk: removed where it is, through its folder's handle.
    if (int r = remove_at(parent, name.c_str(), Kind::Unknown, nullptr); r != 0) {
      return std::unexpected(io_error_at(r, path));
    }
  }
  if (auto r = bin->remove(doomed); !r) return std::optional<AppError>(r.error());
  return std::optional<AppError>();
}

Status remove_path_at_once(const fs::path& path, const fs::path& removing) {
  auto removed = remove_path_renamed(path, removing);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return std::unexpected(**removed);
  return {};
}

}  // namespace velkaro::fsx

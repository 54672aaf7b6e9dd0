#include "fsx/pinned_folder.h"

#include <fcntl.h>
#include <pwd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "error/held_folders.h"
#include "fsx/fsx_internal.h"
#include "fsx/working_names.h"

// PinnedFolder::read_file and PinnedFolder::write_file_atomic stand beside the code they
// share, in capped_read.cpp and atomic_write.cpp.

namespace velkaro::fsx {
using namespace detail;

namespace {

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

int remove_at(int parent, const char* name, Kind kind, std::uint64_t* freed);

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

// The path lexically normal, without a trailing separator.
fs::path plain_path(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Both real paths: a component-wise prefix test.
bool lies_within(const fs::path& real, const fs::path& root) {
  auto p = real.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

// Where the kernel says the open descriptor's folder is now.
std::optional<fs::path> real_path_of(int fd) {
  std::array<char, 4096> buf{};
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

struct HeldRoots {
  std::mutex mutex;
  // Each held folder's path made plain, and the folder.
  std::vector<std::pair<std::string, std::shared_ptr<const PinnedFolder>>> roots;
};

HeldRoots& held_roots() {
  static HeldRoots roots;
  return roots;
}

}  // namespace

HeldRoot::HeldRoot(PinnedFolder folder) : folder_(std::make_shared<PinnedFolder>(std::move(folder))) {
  HeldRoots& held = held_roots();
  std::lock_guard lock(held.mutex);
  held.roots.emplace_back(plain_path(folder_->path()).native(), folder_);
}

HeldRoot& HeldRoot::operator=(HeldRoot&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
  }
  return *this;
}

HeldRoot::~HeldRoot() { release(); }

void HeldRoot::release() {
  if (!folder_) return;
  {
    HeldRoots& held = held_roots();
    std::lock_guard lock(held.mutex);
    std::erase_if(held.roots, [&](const auto& root) { return root.second == folder_; });
  }
  folder_.reset();
}

HeldPath through_held(const fs::path& path) {
  if (!path.is_absolute()) return path;
  HeldRoots& held = held_roots();
  std::lock_guard lock(held.mutex);
  if (held.roots.empty()) return path;
  const std::string text = plain_path(path).native();
  const std::pair<std::string, std::shared_ptr<const PinnedFolder>>* inner = nullptr;
  for (const auto& root : held.roots) {
    const std::string& r = root.first;
    if (text.size() < r.size() || text.compare(0, r.size(), r) != 0) continue;
    if (text.size() > r.size() && text[r.size()] != '/') continue;
    if (inner == nullptr || r.size() >= inner->first.size()) inner = &root;
  }
  if (inner == nullptr) return path;
  return HeldPath(fmt::format("/proc/self/fd/{}{}", inner->second->fd(), text.substr(inner->first.size())), inner->second);
}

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
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  std::string name = p.filename().native();
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  if (int e = remove_at(parent.get(), name.c_str(), kind_of_mode(st.st_mode), nullptr); e != 0) {
    return std::unexpected(io_error_at(e, path));
  }
  return {};
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderHandle> FolderHandle::open(const fs::path& path) {
  int fd = ::open(through_held(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(fd, path);
}

Result<FolderHandle> FolderHandle::of_descriptor(int fd, fs::path path) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(copy, std::move(path));
}

std::optional<fs::path> FolderHandle::real_path() const {
  struct stat st {};
  // A removed folder has no links left, and the system's name for it is no path.
  if (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  std::array<char, PATH_MAX> buf{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd_);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

Result<FolderHandle> FolderHandle::open_folder(const std::string& name) const {
  fs::path path = path_ / name;
  int fd = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  return FolderHandle(fd, std::move(path));
}

Result<std::vector<std::string>> FolderHandle::entry_names() const {
  // A descriptor of its own for the listing: "." is this folder, wherever it now is.
  Listing listing(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path_));
  std::vector<std::string> names;
  while (const struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
  if (errno != 0) return std::unexpected(io_error_at(errno, path_));
  return names;
}

Result<EntryKind> FolderHandle::entry_kind(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_at(errno, path_ / name));
  switch (kind_of_mode(st.st_mode)) {
    case Kind::Folder: return EntryKind::Folder;
    case Kind::Link: return EntryKind::Link;
    default: return EntryKind::Other;
  }
}

Status FolderHandle::remove_entry(const std::string& name, std::uint64_t* freed) const {
  if (int e = remove_at(fd_, name.c_str(), Kind::Unknown, freed); e != 0) {
    return std::unexpected(io_error_at(e, path_ / name));
  }
  return {};
}

Result<PinnedFolder> PinnedFolder::open(const fs::path& path, const fs::path& root, bool no_links) {
  auto refuse = [&] {
    return std::unexpected(
        new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to use {}", error_path(path))));
  };
  fs::path rest = plain_path(path).lexically_relative(plain_path(root));
  if (rest.empty() || *rest.begin() == "..") return refuse();
  int fd = ::open(through_held(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  PinnedFolder folder(fd, path);
  // Callers work through its /proc/self/fd name; errors then give its path.
  name_held_folder(fd, path);
  // The root itself, as the caller names it: nothing to check.
  if (rest == "." && !no_links) return folder;
  auto real = real_path_of(fd);
  if (!real) {
    // Without /proc the folder is reached again from the root, name by name, no link
    // followed on the way: a link below the root is refused even where it stays inside.
    int walked = ::open(through_held(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : rest) {
      if (walked < 0) break;
      if (part.empty() || part == ".") continue;
      int next = open_folder_at(walked, part.c_str());
      int e = errno;
      ::close(walked);
      errno = e;
      walked = next;
    }
    // The path opened as a folder a moment ago: a name that is no folder now is a link.
    if (walked < 0) return errno == ELOOP || errno == ENOTDIR ? refuse() : std::unexpected(io_error_at(errno, path));
    PinnedFolder held(walked, path);
    name_held_folder(walked, path);
    return held;
  }
  std::error_code ec;
  fs::path real_root = fs::canonical(through_held(root), ec);
  if (ec) return refuse();
  // Without links below the root, the real path is the root's followed by the same names.
  bool inside = no_links ? *real == (rest == "." ? real_root : plain_path(real_root / rest))
                         : lies_within(*real, real_root);
  if (!inside) return refuse();
  return folder;
}

Result<PinnedFolder> PinnedFolder::make(const fs::path& path, const fs::path& root) {
  if (auto there = open(path, root); there || error_code(there.error()) == ErrorCode::InvalidPath) return there;
  auto folder = open(root, root);
  if (!folder) return folder;
  for (const auto& part : plain_path(path).lexically_relative(plain_path(root))) {
    if (part.empty() || part == ".") continue;
    auto next = folder->make_folder(part.native());
    // A link on the way: followed only while it stays inside the root.
    if (!next && next.error().sys_errno() == ELOOP) next = open(folder->path() / part, root);
    if (!next) return next;
    folder = std::move(next);
  }
  return folder;
}

Result<PinnedFolder> PinnedFolder::open_folder(const std::string& name) const {
  fs::path path = path_ / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path));
  int fd = open_folder_at(fd_, name.c_str());
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  PinnedFolder held(fd, std::move(path));
  name_held_folder(fd, held.path());
  return held;
}

Result<PinnedFolder> PinnedFolder::make_folder(const std::string& name) const {
  if (is_plain_name(name) && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(io_error_at(errno, path_ / name));
  }
  return open_folder(name);
}

Result<std::vector<std::string>> PinnedFolder::file_names() const {
  std::vector<std::string> names;
  Listing listing(listing_fd(fd_));
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path_));
  while (const struct dirent* entry = listing.next()) {
    auto file = is_listed_file(listing, *entry, path_);
    if (!file) return std::unexpected(file.error());
    if (*file) names.emplace_back(entry->d_name);
  }
  if (errno != 0) return std::unexpected(io_error_at(errno, path_));
  return names;
}

Result<std::vector<std::string>> PinnedFolder::entry_names() const {
  Listing listing(listing_fd(fd_));
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path_));
  std::vector<std::string> names;
  while (const struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
  if (errno != 0) return std::unexpected(io_error_at(errno, path_));
  return names;
}

bool PinnedFolder::has_entry(const std::string& name) const {
  struct stat st {};
  return is_plain_name(name) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status PinnedFolder::remove(const std::string& name) const {
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, path_ / name));
  if (int e = remove_at(fd_, name.c_str(), Kind::Unknown, nullptr); e != 0) {
    return std::unexpected(io_error_at(e, path_ / name));
  }
  return {};
}

Status PinnedFolder::rename_new(const std::string& from, const std::string& to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return std::unexpected(io_error_at(EINVAL, path_ / to));
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error_at(errno, path_ / to));
  }
  return {};
}

PinnedFolder::PinnedFolder(PinnedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PinnedFolder& PinnedFolder::operator=(PinnedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      // Forgotten before the number can be given to another descriptor.
      forget_held_folder(fd_);
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PinnedFolder::~PinnedFolder() {
  if (fd_ >= 0) {
    forget_held_folder(fd_);
    ::close(fd_);
  }
}

namespace {

// The entry `name` of the open folder with everything below it; nothing for a missing
// entry. A folder that cannot be listed in full is the error.
Result<std::optional<ListedRemoval::Node>> list_node(int parent, const std::string& name, const fs::path& path) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ListedRemoval::Node>();
    return std::unexpected(io_error_at(errno, path));
  }
  ListedRemoval::Node node{name, kind_of_mode(st.st_mode) == Kind::Folder, {}};
  if (!node.folder) return std::optional<ListedRemoval::Node>(std::move(node));
  int fd = open_folder_at(parent, name.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ListedRemoval::Node>();
    // No longer a folder: the entry itself goes.
    if (errno == ELOOP || errno == ENOTDIR) return std::optional<ListedRemoval::Node>(ListedRemoval::Node{name, false, {}});
    return std::unexpected(io_error_at(errno, path));
  }
  Listing listing(fd);
  if (!listing.is_open()) return std::unexpected(io_error_at(errno, path));
  std::vector<std::string> names;
  while (const struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
  if (errno != 0) return std::unexpected(io_error_at(errno, path));
  for (const auto& child : names) {
    auto listed = list_node(listing.fd(), child, path / child);
    if (!listed) return std::unexpected(listed.error());
    if (*listed) node.children.push_back(std::move(**listed));
  }
  return std::optional<ListedRemoval::Node>(std::move(node));
}

// Removes what the node lists; 0 or an errno value.
int remove_node(int parent, const ListedRemoval::Node& node) {
  if (!node.folder) {
    int e = unlink_entry(parent, node.name.c_str(), nullptr);
    return e == EISDIR ? remove_folder_at(parent, node.name.c_str(), nullptr) : e;
  }
  int fd = open_folder_at(parent, node.name.c_str());
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno == ELOOP || errno == ENOTDIR) return unlink_entry(parent, node.name.c_str(), nullptr);
    return errno;
  }
  Fd folder(fd);
  for (const auto& child : node.children) {
    if (int e = remove_node(folder.get(), child); e != 0) return e;
  }
  if (::unlinkat(parent, node.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  // Something came in since the listing: it goes with its folder.
  if (errno == ENOTEMPTY || errno == EEXIST) return remove_folder_at(parent, node.name.c_str(), nullptr);
  return errno;
}

}  // namespace

Result<ListedRemoval> ListedRemoval::list(const fs::path& path) {
  if (auto ok = check_removable_path(path); !ok) return std::unexpected(ok.error());
  ListedRemoval out;
  out.path_ = without_trailing_separators(path);
  Fd parent(::open(through_held(out.path_.parent_path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(io_error_at(errno, path));
  }
  auto node = list_node(parent.get(), out.path_.filename().native(), out.path_);
  if (!node) return std::unexpected(node.error());
  out.root_ = std::move(*node);
  return out;
}

Result<ListedRemoval> ListedRemoval::list_in(const PinnedFolder& folder, const std::string& name) {
  ListedRemoval out;
  out.path_ = folder.path() / name;
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, out.path_));
  auto node = list_node(folder.fd(), name, out.path_);
  if (!node) return std::unexpected(node.error());
  out.root_ = std::move(*node);
  return out;
}

Status ListedRemoval::remove() const {
  if (!root_) return {};
  if (auto ok = check_removable_path(path_); !ok) return ok;
  Fd parent(::open(through_held(path_.parent_path()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(io_error_at(errno, path_));
  }
  if (int e = remove_node(parent.get(), *root_); e != 0) return std::unexpected(io_error_at(e, path_));
  return {};
}

Status ListedRemoval::remove_in(const PinnedFolder& folder) const {
  if (!root_) return {};
  if (int e = remove_node(folder.fd(), *root_); e != 0) return std::unexpected(io_error_at(e, path_));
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
    if (e == ENOENT || e == ENOTDIR) return std::optional<AppError>();
    return std::unexpected(parent.error());
  }
  std::string name = p.filename().native();
  if (!parent->has_entry(name)) return std::optional<AppError>();
  std::error_code ec;
  fs::create_directories(removing, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), removing));
  auto bin = PinnedFolder::open(removing, removing);
  if (!bin) return std::unexpected(bin.error());
  const std::string doomed = free_name(*bin, name, "");
  if (::renameat2(parent->fd(), name.c_str(), bin->fd(), doomed.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EXDEV) return std::unexpected(io_error_at(errno, p));
    // Another disk: removed where it is, through its folder's handle.
    if (auto r = parent->remove(name); !r) return std::unexpected(r.error());
    return std::optional<AppError>();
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

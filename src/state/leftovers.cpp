#include "state/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "clients/client_state.h"
#include "fsx/fsx.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

// Our trees are a few levels deep; a deeper one is not ours to walk.
constexpr int kMaxDepth = 32;
// The folders of a data root that the manager writes into, besides the root's own files.
constexpr std::string_view kClientsFolder = "clients";
constexpr std::string_view kOwnFolders[] = {"manager", kClientsFolder};

bool has_suffix_after_a_name(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

bool is_folder_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The entry's own type, a link never followed; DT_UNKNOWN for anything unreadable.
unsigned char entry_type(int dir_fd, const std::string& name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

constexpr std::string_view kOldFolder = ".vrk-old";

// A copy that replace_dir never swapped in, or the old content it swapped out while
// the new one already stands in its place.
bool is_folder_replacement_leftover(int dir_fd, const std::string& name) {
  if (has_suffix_after_a_name(name, ".vrk-new")) return true;
  return has_suffix_after_a_name(name, kOldFolder) &&
         is_folder_at(dir_fd, name.substr(0, name.size() - kOldFolder.size()));
}

// The old content that replace_dir swapped out when it was killed before it swapped the
// new one in: nothing holds the folder's name, so it goes back there. Never replaces.
bool put_back_replaced_folder(int dir_fd, const std::string& name) {
  if (!has_suffix_after_a_name(name, kOldFolder)) return false;
  std::string folder = name.substr(0, name.size() - kOldFolder.size());
  return ::renameat2(dir_fd, name.c_str(), dir_fd, folder.c_str(), RENAME_NOREPLACE) == 0;
}

// Takes over the descriptor of the open folder.
void clean_folder(int fd, const fs::path& path, int depth, std::size_t& removed) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Listed first, changed after: removing while reading may skip entries.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  int dir_fd = ::dirfd(dir);
  for (const auto& [name, listed] : entries) {
    unsigned char type = entry_type(dir_fd, name, listed);
    if (type == DT_REG) {
      if (fsx::is_atomic_write_temp_name(name) && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
      continue;
    }
    if (type != DT_DIR) continue;  // links and special files stay, and are never followed
    if (is_folder_replacement_leftover(dir_fd, name)) {
      if (fsx::remove_path(path / name)) ++removed;
      continue;
    }
    if (put_back_replaced_folder(dir_fd, name)) {
      ++removed;
      continue;
    }
    if (depth == 0 && std::find(std::begin(kOwnFolders), std::end(kOwnFolders), name) == std::end(kOwnFolders)) {
      continue;
    }
    if (depth + 1 >= kMaxDepth) continue;
    int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    // A client state folder is cleaned only under its lock (state/client_lock), held until
    // the folder's handle closes: another process changing that client has its work in
    // flight there.
    if (depth == 1 && path.filename() == kClientsFolder && ::flock(child, LOCK_EX | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
      ::close(child);
      continue;
    }
    // A change killed in this client is settled from its record before anything here is
    // removed: what it set aside may stand under a name the clean-up would take.
    if (depth == 1 && path.filename() == kClientsFolder) {
      // The state folder's name is the key of its client's path: only that client's
      // folder may be named by its record.
      const fs::path state_dir = path / name;
      const fs::path state_root = path.parent_path();
      auto is_client = [&](const fs::path& folder) { return client_state_dir(state_root, folder) == state_dir; };
      if (auto settled = fsx::settle_work_record(state_dir, is_client); !settled) {
        ::close(child);
        continue;
      }
    }
    clean_folder(child, path / name, depth + 1, removed);
  }
  ::closedir(dir);
}

}  // namespace

std::size_t remove_leftovers(const fs::path& root) {
  std::size_t removed = 0;
  // The root itself may be a link, as every write into it follows it too.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) clean_folder(fd, root, 0, removed);
  return removed;
}

RootClaims claim_data_roots(const DataRoots& roots) {
  using namespace std::chrono_literals;
  RootClaims out;
  std::vector<std::pair<dev_t, ino_t>> claimed;
  for (const fs::path* root : {&roots.state_root, &roots.roaming_root}) {
    // A relative (empty) root names the current folder: not a folder to clean.
    if (!root->is_absolute()) continue;
    RootClaim claim(*root);
    if (!claim.held()) continue;  // nothing written there yet, so nothing left over
    struct stat st {};
    if (::fstat(claim.fd(), &st) != 0) continue;
    // A second lock of our own on the same folder would shut out the first.
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(claimed.begin(), claimed.end(), id) != claimed.end()) continue;
    claimed.push_back(id);
    // Without the exclusive lock another manager runs on this root and its writes may
    // be in flight: nothing is removed.
    if (::flock(claim.fd(), LOCK_EX | LOCK_NB) == 0) out.removed += remove_leftovers(*root);
    // Nothing of this process is in flight yet, so the moment between giving up the
    // exclusive lock and taking the shared one risks nothing. Another manager cleaning
    // this root holds it exclusively for a moment; a manager that never lets go (stopped
    // mid-cleaning) must not stop this start.
    (void)claim.take(LOCK_SH, 2s, 10ms);
    out.claims.push_back(std::move(claim));
  }
  return out;
}

}  // namespace velkaro

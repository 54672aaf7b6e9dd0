#include "recovery/start_up.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "clients/client_state.h"
#include "durable/durable.h"
#include "fsx/fsx.h"
#include "fsx/root_folders.h"
#include "recovery/work_record.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

// Our trees are a few levels deep; a deeper one is not ours to walk.
constexpr int kMaxDepth = 32;
using fsx::kClientsFolder;
using fsx::kManagerFolder;
// The folder of a client state folder that the atomic writer writes into, besides the
// folder's own files.
using fsx::kNoticesFolder;

// The entry's own type, a link never followed; DT_UNKNOWN for anything unreadable.
unsigned char entry_type(int dir_fd, const std::string& name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// The entries of an open folder (taking over the descriptor), listed before anything
// changes: removing while reading may skip entries.
std::vector<std::pair<std::string, unsigned char>> list_entries(int fd) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  int dir_fd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), entry_type(dir_fd, std::string(name), e->d_type));
  }
  ::closedir(dir);
  return entries;
}

int open_folder_at(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The atomic writer's temporary files of the folder, and with `deep` those of its
// folders below, `skip` aside.
void sweep_temporary_files(int fd, bool deep, int depth, std::size_t& removed,
                            const std::vector<std::string_view>& skip = {}) {
  for (const auto& [name, type] : list_entries(::dup(fd))) {
    if (type == DT_REG) {
      if (fsx::is_atomic_write_temp_name(name) && ::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
      continue;
    }
    // Links and special files stay, and are never followed.
    if (type != DT_DIR || !deep || depth + 1 >= kMaxDepth) continue;
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    int child = open_folder_at(fd, name);
    if (child < 0) continue;
    sweep_temporary_files(child, true, depth + 1, removed);
    ::close(child);
  }
}

// Everything in the folder of removed trees goes: only the manager moves entries there.
void empty_removing_folder(int manager_fd, const fs::path& manager, std::size_t& removed) {
  int fd = open_folder_at(manager_fd, std::string(fsx::kRemovingFolder));
  if (fd < 0) return;
  auto folder = fsx::FolderHandle::of_descriptor(fd, manager / fsx::kRemovingFolder);
  ::close(fd);
  if (!folder) return;
  auto names = folder->entry_names();
  if (!names) return;
  for (const auto& name : *names) {
    if (folder->remove_entry(name)) ++removed;
  }
}

// A client state folder, under its lock (state/client_lock), held until the folder's
// handle closes: another process changing that client has its work in flight there.
void settle_client_state(int clients_fd, const fs::path& clients, const std::string& name, std::size_t& removed) {
  int fd = open_folder_at(clients_fd, name);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return;
  }
  // A change killed in this client is settled from its record first. The state folder's
  // name is the key of its client's path: only that client's folder may be named by it.
  const fs::path state_dir = clients / name;
  const fs::path state_root = clients.parent_path();
  auto is_client = [&](const fs::path& folder) { return client_state_dir(state_root, folder) == state_dir; };
  // A snapshot being taken keeps a record of its own.
  (void)recovery::settle_work_record(state_dir, is_client, recovery::RecordKind::Snapshot);
  // A record whose client is away waits for it, and so do the files its change wrote; a
  // refused one is kept aside (and logged) by then.
  auto settled = recovery::settle_work_record(state_dir, is_client);
  if (settled || error_code(settled.error()) == ErrorCode::InvalidData) {
    sweep_temporary_files(fd, false, 0, removed);
    if (int notices = open_folder_at(fd, std::string(kNoticesFolder)); notices >= 0) {
      sweep_temporary_files(notices, true, 1, removed);
      ::close(notices);
    }
  }
  ::close(fd);
}

}  // namespace

std::size_t recover_data_root(const fs::path& root) {
  std::size_t removed = 0;
  // The root itself may be a link, as every write into it follows it too.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  sweep_temporary_files(fd, false, 0, removed);
  // A profile activation killed while it wrote the roaming copies: what is left is a
  // failure the next profile command meets again.
  (void)settle_roaming_activation(root);
  if (int manager = open_folder_at(fd, std::string(kManagerFolder)); manager >= 0) {
    empty_removing_folder(manager, root / kManagerFolder, removed);
    sweep_temporary_files(manager, true, 1, removed, {fsx::kRemovingFolder});
    ::close(manager);
  }
  if (int clients = open_folder_at(fd, std::string(kClientsFolder)); clients >= 0) {
    for (const auto& [name, type] : list_entries(::dup(clients))) {
      if (type == DT_DIR) settle_client_state(clients, root / kClientsFolder, name, removed);
    }
    ::close(clients);
  }
  ::close(fd);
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
    if (::flock(claim.fd(), LOCK_EX | LOCK_NB) == 0) out.removed += recover_data_root(*root);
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

// One process changes a client at a time: besides the operation lock, which orders the
// work of this process, every change of a client and every settling of it holds an flock
// on the client's state folder. Another process of ours on the same data (a second host,
// the uninstall-only mode run by the uninstaller while the manager sits in the tray)
// answers busy meanwhile. Taken after the operation lock, always in that order.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "platform/folder_lock.h"

namespace velkaro {

struct Manager;

// How long the uninstall-only mode waits for a client that another process holds.
inline constexpr std::chrono::milliseconds kUninstallClientWait{3000};

class ClientLock {
 public:
  ClientLock() = default;
  ClientLock(ClientLock&& other) noexcept;
  ClientLock& operator=(ClientLock&& other) noexcept;
  ClientLock(const ClientLock&) = delete;
  ClientLock& operator=(const ClientLock&) = delete;
  // Lets go; a state folder that the lock made and that is still empty goes first.
  ~ClientLock();

  // The folder's lock is taken (false on a file system without such locks).
  bool held() const { return held_; }
  // The state folder's descriptor (locked while held).
  int fd() const { return lock_.fd(); }
  // The locked folder goes whole: renamed into `removing` through the handle of the folder
  // of all of them, and only while its name there is still this folder (never through a
  // link swapped in meanwhile), then removed there.
  Status remove_whole(const std::filesystem::path& removing) const;

  // The client state folder `state_dir` (made when missing), locked exclusively: tried
  // again every few milliseconds until `wait` has passed, then Busy "another operation is
  // running". The folder of all of them and the state folder are opened (and made) each
  // through the handle of the folder above, never through a link (refused as no folder of
  // ours). A folder that is removed or replaced while it is being taken is taken anew.
  static Result<ClientLock> take(const std::filesystem::path& state_dir, std::chrono::milliseconds wait);
  // The same for a folder that must exist already: none when there is no such folder.
  static Result<std::optional<ClientLock>> take_existing(const std::filesystem::path& state_dir,
                                                          std::chrono::milliseconds wait);

 private:
  static Result<std::optional<ClientLock>> acquire(const std::filesystem::path& state_dir,
                                                   std::chrono::milliseconds wait, bool make);
  void release();

  FolderLock lock_;
  bool held_ = false;
  // The folder above the folder of all of them (the state root) and that one, by their
  // handles, and the names below them: the state folder goes again through them.
  std::optional<fsx::FolderHandle> root_;
  std::optional<fsx::FolderHandle> clients_;
  std::string clients_name_;
  std::string name_;
  // Whether taking the lock made the state folder, and the folder of all of them too:
  // both go again while empty.
  bool made_ = false;
  bool made_parent_ = false;
};

// The lock of the client at `client_path` under the manager's state root, waiting as
// long as lock_operation does; the caller holds the operation lock.
Result<ClientLock> lock_client(const Manager& manager, const std::filesystem::path& client_path);
// The same without waiting, for a caller that took the operation lock with try_lock_operation.
Result<ClientLock> try_lock_client(const Manager& manager, const std::filesystem::path& client_path);

}  // namespace velkaro

// The beginning of every change of a client, written once: the operation lock, the
// client resolved and opened, its lock across processes, the game checked, and what a
// killed change left settled, in that order. The change itself is the caller's work on
// one work record (recovery/work_record.h), done while this object holds both locks.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "clients/client_state.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "platform/folder_lock.h"
#include "recovery/client_settling.h"
#include "state/client_lock.h"
#include "state/manager.h"

namespace velkaro {

// Which catalog the change opens the client with.
enum class ChangeCatalog {
  // The cached one; without it the change fails (ReleaseUnavailable "no component catalog yet").
  Cached,
  // The cached one or the default: any client, usable or not (uninstall, snapshots).
  CachedOrDefault,
  // None yet: the change refreshes the catalog and loads it itself (load_catalog).
  Later,
};

struct ChangeStart {
  ChangeCatalog catalog = ChangeCatalog::Cached;
  // A client the manager cannot serve is refused (ClientUnsupported).
  bool supported = true;
  // The change refuses to begin while the game runs from the client; without it the
  // caller checks (a snapshot is taken while the game runs, and then nothing is settled).
  bool game_idle = true;
  // What a killed change left is settled before the caller reads the client.
  bool settle = true;
  // A record settling refuses fails the change (once: it is kept aside), or is passed over.
  RefusedRecord refused_record = RefusedRecord::Fails;
  // The game client's folder is locked across processes as well, for the whole change:
  // the profile commands write the mod pack's settings there, which another process of
  // ours (the host beside the program, a second session) would write too.
  bool lock_client_folder = false;
};

class ClientChange {
 public:
  static Result<ClientChange> begin(Manager& manager, const std::optional<std::filesystem::path>& client_path,
                                    ChangeStart start = {});
  // The same for work whose locks its caller took already, without waiting for them (the
  // automatic work of the update check); the catalog is loaded later.
  static Result<ClientChange> adopt(const Manager& manager, OperationGuard operation, ClientLock lock,
                                    const GameClient& client, ChangeStart start);

  const ClientContext& context() const { return context_; }
  const GameClient& client() const { return context_.client; }
  const std::filesystem::path& state_dir() const { return context_.state_dir; }
  const Catalog& catalog() const { return *context_.catalog; }

  // The game checked again, before the first file changes after a download.
  Status ensure_game_idle() const;
  // What a killed change left, settled now (for a change that began without it).
  Status settle(RefusedRecord refused = RefusedRecord::Fails) const;
  // The cached catalog loaded, for a change begun with ChangeCatalog::Later.
  Status load_catalog(const Manager& manager);

 private:
  ClientChange(OperationGuard operation, ClientLock lock, ClientContext context)
      : operation_(std::move(operation)), lock_(std::move(lock)), context_(std::move(context)) {}
  // The game check and the settling that the start asks for.
  Status ready(const ChangeStart& start) const;
  // The folders of the change held once: the client state folder (a folder of clients/
  // of the state root, reached without a link, the one the lock holds) and the game
  // client's folder (the client as it was found); every step goes through them.
  Status hold_folders(const std::filesystem::path& state_root);

  OperationGuard operation_;
  ClientLock lock_;
  std::optional<FolderLock> folder_lock_;
  ClientContext context_;
  std::vector<fsx::HeldRoot> held_;
};

}  // namespace velkaro

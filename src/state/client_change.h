// The one door of every change of a client: the operation lock, the client resolved and
// opened, its lock across processes, its folders held, the game checked, and what a
// killed change left settled, in that order. The change itself is the caller's work on
// the one work record this object hands out (recovery/work_record.h), done while it
// holds both locks; run() undoes or finishes it. A snapshot taken within the change
// goes on the client's snapshot record, which this object hands out too: no other code
// of the program makes a record.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "clients/client_state.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "platform/folder_lock.h"
#include "recovery/client_settling.h"
#include "recovery/work_record.h"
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

// When what a killed change left is settled, before the caller reads the client.
enum class ChangeSettling {
  Before,
  // Only while the game does not run: a snapshot is taken while the game runs, and
  // settling moves packages.
  WhileGameIdle,
  // Never: the change touches only what no record names (a snapshot deleted).
  None,
};

struct ChangeStart {
  ChangeCatalog catalog = ChangeCatalog::Cached;
  // A client the manager cannot serve is refused (ClientUnsupported).
  bool supported = true;
  // The change refuses to begin while the game runs from the client.
  bool game_idle = true;
  ChangeSettling settle = ChangeSettling::Before;
  // A record settling refuses fails the change (once: it is kept aside), or is passed over.
  RefusedRecord refused_record = RefusedRecord::Fails;
  // An uninstall: what it takes out of the client opened, so that a change whose undo a
  // lasting fault stops is taken over rather than failing it (recovery::TakenOut).
  std::function<recovery::TakenOut(const ClientContext& context)> taken_out = nullptr;
  // The game client's folder is locked across processes as well, for the whole change:
  // the profile commands write the mod pack's settings there, which another process of
  // ours (the host beside the program, a second session) would write too.
  bool lock_client_folder = false;
  // Both locks are taken only when free at this instant: automatic work waits for nothing.
  bool wait = true;
  // The request checked against the client state folder after the game and before the
  // settling: what it refuses has changed nothing.
  std::function<Status(const std::filesystem::path& state_dir)> refuse = nullptr;

  // A snapshot taken: of any client, usable or not, while the game runs too.
  static ChangeStart snapshot_taken();
  // A snapshot restored, `refuse` telling an id that names none.
  static ChangeStart snapshot_restored(std::function<Status(const std::filesystem::path& state_dir)> refuse);
  // A snapshot deleted: the client is neither read nor settled.
  static ChangeStart snapshot_deleted();
  // The mod pack taken out of any client, usable or not, whatever a record says.
  static ChangeStart uninstall();
  // The same by the uninstaller, which checked the game itself and must never wait for it.
  static ChangeStart uninstaller();
  // Automatic work of the update check: it waits for nothing, loads the catalog itself,
  // and checked the game before.
  static ChangeStart automatic();
  // An install or an update: the catalog comes with the release, refreshed and loaded by
  // the change.
  static ChangeStart release_applied();
  // A change of the mod pack's settings (the profile commands): any client, its folder
  // locked across processes.
  static ChangeStart settings_changed();
};

class ClientChange {
 public:
  static Result<ClientChange> begin(Manager& manager, const std::optional<std::filesystem::path>& client_path,
                                    ChangeStart start = {});
  // The same for a client found already (the update check's).
  static Result<ClientChange> begin(Manager& manager, const GameClient& client, ChangeStart start);
  // The same in the uninstaller's process, which has no manager and no other work: it
  // holds the lock of the client state folder `context.state_dir` of `state_root`
  // already, taken to find the client.
  static Result<ClientChange> begin_held(const std::filesystem::path& state_root, ClientLock lock,
                                         ClientContext context, ChangeStart start);

  const ClientContext& context() const { return context_; }
  const GameClient& client() const { return context_.client; }
  const std::filesystem::path& state_dir() const { return context_.state_dir; }
  const Catalog& catalog() const { return *context_.catalog; }

  // The change's one work record: every step of the change goes on it. After an undo
  // that failed it is open to the rollback that restores a snapshot, which settles what
  // the undo left first.
  recovery::WorkRecord& record() { return record_; }
  // The record of a snapshot taken within the change: a snapshot's own, so that what it
  // leaves is settled apart from the change's record (a snapshot is taken while the game
  // runs, when a change's record waits).
  recovery::WorkRecord& snapshot_record() { return snapshot_record_; }
  // The change's steps done by `work` on its record: an error takes them back, success
  // finishes the change (recovery::WorkRecord::run).
  template <class F>
  auto run(F&& work) -> decltype(work(std::declval<recovery::WorkRecord&>())) {
    return record_.run([&] { return work(record_); });
  }

  // The game checked again, before the first file changes after a download.
  Status ensure_game_idle() const;
  // The cached catalog loaded, for a change begun with ChangeCatalog::Later.
  Status load_catalog(const Manager& manager);

 private:
  ClientChange(OperationGuard operation, ClientLock lock, ClientContext context)
      : operation_(std::move(operation)),
        lock_(std::move(lock)),
        context_(std::move(context)),
        record_(context_.state_dir, context_.client.path),
        snapshot_record_(context_.state_dir, context_.client.path, recovery::RecordKind::Snapshot) {}
  static Result<ClientChange> begin_with(Manager& manager, OperationGuard operation, GameClient client,
                                         const ChangeStart& start);
  static Result<ClientChange> begin_locked(const std::filesystem::path& state_root, OperationGuard operation,
                                           ClientLock lock, ClientContext context, const ChangeStart& start,
                                           std::chrono::milliseconds folder_wait);
  // The game check and the settling that the start asks for.
  Status ready(const ChangeStart& start);
  // What a killed change left, settled.
  Status settle(const ChangeStart& start);
  // The folders of the change held once: the client state folder (a folder of clients/
  // of the state root, reached without a link, the one the lock holds) and the game
  // client's folder (the client as it was found); every step goes through them.
  Status hold_folders(const std::filesystem::path& state_root);

  OperationGuard operation_;
  ClientLock lock_;
  std::optional<FolderLock> folder_lock_;
  ClientContext context_;
  std::vector<fsx::HeldRoot> held_;
  recovery::WorkRecord record_;
  recovery::WorkRecord snapshot_record_;
};

}  // namespace velkaro

/*
 * Turns a ChangeStart into a ClientChange that already holds everything it needs, or into an error
 * that lets go of what was taken so far. The public begin calls take the operation lock and hand
 * the client to begin_with, which fills the context and takes the client's lock; begin_held skips
 * both, as its caller brings lock and context. All of them meet in begin_locked, which pins the
 * folders, locks the game client's folder if asked, and then runs the checks and the settling.
 * Later steps rely on the earlier ones, so the order must stay.
 */
#include "state/client_change.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "clients/running_game.h"
#include "fsx/paths.h"
#include "recovery/client_settling.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

AppError not_ours(const fs::path& folder) {
  // As for a file under the name: no folder of ours is there.
  return AppError::io_errno(ENOTDIR,
                            fmt::format("refusing to use {}: a link stands in its place", display_path(folder)));
}

// Device and inode are compared together, as an inode number is unique only within one device:
// inode 42 on two disks is two folders. A descriptor that cannot be read counts as a different
// folder, so the caller refuses.
bool same_folder_open(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// A running game does not fail this start: with game_idle off, WhileGameIdle makes ready() ask
// about the game only to decide whether to settle.
ChangeStart ChangeStart::snapshot_taken() {
  return {.catalog = ChangeCatalog::CachedOrDefault,
          .supported = false,
          .game_idle = false,
          .settle = ChangeSettling::WhileGameIdle};
}

ChangeStart ChangeStart::snapshot_restored(std::function<Status(const fs::path& state_dir)> refuse) {
  return {.catalog = ChangeCatalog::CachedOrDefault, .supported = false, .refuse = std::move(refuse)};
}

ChangeStart ChangeStart::snapshot_deleted() {
  return {.catalog = ChangeCatalog::Later, .supported = false, .game_idle = false, .settle = ChangeSettling::None};
}

ChangeStart ChangeStart::uninstall(TakenOutOf taken_out) {
  // Packages a killed change set aside come back first, so that the removal sees them.
  return {.catalog = ChangeCatalog::CachedOrDefault,
          .supported = false,
          .refused_record = RefusedRecord::PassedOver,
          .taken_out = std::move(taken_out)};
}

// Settling stays at Before, so with the game check off ready() settles without asking about the
// game at all.
ChangeStart ChangeStart::uninstaller(TakenOutOf taken_out) {
  ChangeStart start = uninstall(std::move(taken_out));
  start.game_idle = false;
  return start;
}

// With wait off each lock is tried once, and a held one ends the start at once.
ChangeStart ChangeStart::automatic() { return {.catalog = ChangeCatalog::Later, .game_idle = false, .wait = false}; }

ChangeStart ChangeStart::release_applied() { return {.catalog = ChangeCatalog::Later}; }

ChangeStart ChangeStart::settings_changed() {
  // The mod pack's settings folder is theirs alone while the change runs.
  return {.catalog = ChangeCatalog::Later, .supported = false, .lock_client_folder = true};
}

Result<ClientChange> ClientChange::begin(Manager& manager, const std::optional<std::filesystem::path>& client_path,
                                         ChangeStart start) {
  // Taken before the client is looked up, so that no other work of this process changes the client
  // between finding it and locking it.
  auto operation = start.wait ? lock_operation(manager) : try_lock_operation(manager);
  if (!operation) return std::unexpected(operation.error());
  auto client = start.supported ? resolve_supported_client(manager, client_path) : resolve_client(manager, client_path);
  if (!client) return std::unexpected(client.error());
  return begin_with(manager, std::move(*operation), std::move(*client), start);
}

// The client is taken as given: `supported` is not looked at here.
Result<ClientChange> ClientChange::begin(Manager& manager, const GameClient& client, ChangeStart start) {
  auto operation = start.wait ? lock_operation(manager) : try_lock_operation(manager);
  if (!operation) return std::unexpected(operation.error());
  return begin_with(manager, std::move(*operation), client, start);
}

Result<ClientChange> ClientChange::begin_with(Manager& manager, OperationGuard operation, GameClient client,
                                              const ChangeStart& start) {
  ClientContext context;
  if (start.catalog == ChangeCatalog::Cached) {
    auto loaded = load_client_context(manager.state_root, std::move(client));
    if (!loaded) return std::unexpected(loaded.error());
    context = std::move(*loaded);
  } else if (start.catalog == ChangeCatalog::CachedOrDefault) {
    // Only the path goes in: the context that comes back replaces the whole of this one, its
    // client included.
    auto opened = open_client_state(manager, client.path);
    if (!opened) return std::unexpected(opened.error());
    context = std::move(*opened);
  } else {
    // No catalog is set on this branch, so catalog() must not be called before load_catalog has
    // succeeded.
    context.state_dir = client_state_dir(manager.state_root, client.path);
    context.client = std::move(client);
  }
  auto lock = start.wait ? lock_client(manager, context.client.path) : try_lock_client(manager, context.client.path);
  if (!lock) return std::unexpected(lock.error());
  // The client folder's lock gets the full timeout anew: with 2000 ms, the client lock and this
  // one together may wait about 4000 ms.
  return begin_locked(manager.state_root, std::move(operation), std::move(*lock), std::move(context), start,
                      manager.operation_lock_timeout);
}

Result<ClientChange> ClientChange::begin_held(const fs::path& state_root, ClientLock lock, ClientContext context,
                                              ChangeStart start) {
  // The operation guard stays empty, and the zero wait means that a client folder lock is tried
  // once even when `wait` is set.
  return begin_locked(state_root, OperationGuard(), std::move(lock), std::move(context), start, std::chrono::milliseconds(0));
}

Result<ClientChange> ClientChange::begin_locked(const fs::path& state_root, OperationGuard operation, ClientLock lock,
                                                ClientContext context, const ChangeStart& start,
                                                std::chrono::milliseconds folder_wait) {
  // Built before the remaining checks, so that an early return releases both locks through its
  // members. The records take their paths from the context, which must be filled by now.
  ClientChange change(std::move(operation), std::move(lock), std::move(context));
  if (auto held = change.hold_folders(state_root); !held) return std::unexpected(held.error());
  if (start.lock_client_folder) {
    FolderLock folder(change.context_.client.path);
    switch (folder.take(LOCK_EX, start.wait ? folder_wait : std::chrono::milliseconds(0), std::chrono::milliseconds(5))) {
      case FolderLock::Take::Busy:
        return std::unexpected(new_coded_error(ErrorCode::Busy, "another operation is running"));
      case FolderLock::Take::Taken:
        change.folder_lock_ = std::move(folder);
        break;
      // Without such locks the change goes on, folder_lock_ stays empty, and settle() picks the
      // call that does not claim the folder.
      case FolderLock::Take::Unsupported:
        break;
    }
  }
  if (auto ready = change.ready(start); !ready) return std::unexpected(ready.error());
  return change;
}

Status ClientChange::hold_folders(const fs::path& state_root) {
  const fs::path& state_dir = context_.state_dir;
  auto clients = fsx::PinnedFolder::open(state_dir.parent_path(), state_root, true);
  if (!clients) {
    if (error_code(clients.error()) == ErrorCode::InvalidPath) return std::unexpected(not_ours(state_dir.parent_path()));
    return std::unexpected(clients.error());
  }
  // Opened by name through the handle just checked, so a swap of the folder above cannot lead
  // elsewhere.
  auto state = clients->open_folder(state_dir.filename().native());
  if (!state) {
    int e = state.error().sys_errno();
    if (e == ELOOP || e == ENOTDIR) return std::unexpected(not_ours(state_dir));
    return std::unexpected(state.error());
  }
  // The lock was taken by the path: it must hold this very folder.
  if (lock_.held() && !same_folder_open(lock_.fd(), state->fd())) return std::unexpected(not_ours(state_dir));
  // The game client's folder as its path leads now, checked once to be the client found
  // by that path: a folder swapped in since is no client of this change.
  const GameClient& client = context_.client;
  auto game = fsx::PinnedFolder::open(client.path, client.path);
  if (!game) return std::unexpected(game.error());
  // Inspected through the open descriptor, so the answer is about the folder held and not about
  // what the path names by now.
  auto again = inspect_client(fsx::descriptor_path(game->fd()), client.source);
  // The problem is compared, not required to be absent: an unusable client with the same problem
  // as before still passes, as uninstalls and snapshots need.
  if (!again || again->version != client.version || again->problem != client.problem) {
    return std::unexpected(new_coded_error(
        ErrorCode::ClientNotFound, fmt::format("{} is no longer the game client it was", display_path(client.path))));
  }
  // Kept only once every check has passed; on an earlier return the local handles close by
  // themselves.
  held_.emplace_back(std::move(*clients));
  held_.emplace_back(std::move(*state));
  held_.emplace_back(std::move(*game));
  return {};
}

Status ClientChange::ready(const ChangeStart& start) {
  // Stays true when nobody asks about the game, so ChangeSettling::Before settles even with
  // game_idle off.
  bool idle = true;
  if (start.game_idle) {
    if (auto checked = ensure_game_idle(); !checked) return checked;
  } else if (start.settle == ChangeSettling::WhileGameIdle) {
    // Any error counts as not idle, a failed check as well as a running game: settling is then
    // skipped and the start still succeeds.
    idle = ensure_game_idle().has_value();
  }
  if (start.refuse) {
    if (auto refused = start.refuse(context_.state_dir); !refused) return refused;
  }
  if (start.settle == ChangeSettling::None || !idle) return {};
  return settle(start);
}

Status ClientChange::ensure_game_idle() const { return ensure_game_not_running(context_.client.path); }

Status ClientChange::settle(const ChangeStart& start) {
  const RefusedRecord refused = start.refused_record;
  // Asked for only now, with the client locked and its context opened; without a callback it is
  // empty.
  const recovery::TakenOut taken_out = start.taken_out ? start.taken_out(context_) : recovery::TakenOut();
  // Holding the client folder's lock, this process alone writes the settings there.
  auto settled = folder_lock_ ? settle_client(context_.client, context_.state_dir, true, refused, taken_out)
                              : settle_client(context_.client, context_.state_dir, refused, taken_out);
  // Settled once: the record's first step settles nothing again.
  if (settled) record_.settled_left();
  return settled;
}

// The context is replaced only after the load succeeded, so a failure leaves the client and its
// state folder as they were.
Status ClientChange::load_catalog(const Manager& manager) {
  auto loaded = load_client_context(manager.state_root, context_.client);
  if (!loaded) return std::unexpected(loaded.error());
  context_ = std::move(*loaded);
  return {};
}

}  // namespace velkaro

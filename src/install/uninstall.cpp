#include "install/uninstall.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "catalog/catalog_store.h"
#include "clients/client_state.h"
#include "clients/path_key.h"
#include "clients/running_game.h"
#include "deploy/ini.h"
#include "fsx/paths.h"
#include "fsx/root_folders.h"
#include "deploy/manifest.h"
#include "deploy/removal_guard.h"
#include "durable/durable.h"
#include "fsx/fsx.h"
#include "install/modpack_removal.h"
#include "recovery/work_record.h"
#include "log/log.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/snapshot_put_back.h"
#include "snapshots/snapshot_restore.h"
#include "state/client_change.h"
#include "state/client_lock.h"
#include "state/manager.h"
#include "updates/patch_publish.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The roaming copies of the configuration documents and their entries in saved_at.json.
Status remove_roaming_config(const fs::path& roaming_root) {
  // A waiting activation record goes first: its settling would write the copies back.
  if (fs::path record = roaming_root / kRoamingActivationRecordName; fsx::is_plain_file(record)) {
    if (auto r = fsx::remove_path(record); !r) return r;
  }
  for (std::string_view name : kDurableConfigNames) {
    fs::path file = roaming_root / name;
    if (!fsx::is_plain_file(file)) continue;
    if (auto r = fsx::remove_path(file); !r) return r;
  }
  fs::path index_path = roaming_root / kSavedAtIndexName;
  if (!fsx::is_plain_file(index_path)) return {};
  Json index = read_json_file(index_path).value_or(Json::object());
  if (!index.is_object()) index = Json::object();
  if (!index.contains("files")) index["files"] = Json::object();
  // A "files" that is not an object belongs to someone else's format: it stays.
  if (Json& files = index["files"]; files.is_object()) {
    for (std::string_view name : kDurableConfigNames) files.erase(std::string(name));
  }
  index["version"] = 1;
  auto text = dump_json(index, 2);
  if (!text) return std::unexpected(text.error());
  return fsx::write_file_atomic(index_path, *text);
}

// The client recorded at `path`, none where no client stands there; an error where its
// version.xml fails to be read, which says nothing of whether the client is gone.
Result<std::optional<GameClient>> recorded_client(const fs::path& path) {
  if (auto client = inspect_client(path, ClientSource::Manual)) return client;
  auto version = fsx::read_file_bytes(path / "version.xml", fsx::kRecordReadLimit);
  if (!version) {
    if (is_read_failure(version.error())) return std::unexpected(version.error());
    return std::optional<GameClient>();
  }
  // Read now: the first look failed on the way.
  return inspect_client(path, ClientSource::Manual);
}

// Only a name found free is gone: a look that fails (EACCES, EIO, ELOOP) says nothing.
bool name_is_free(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

Result<bool> another_client_has_modpack(const fs::path& state_root, const fs::path& state_dir) {
  const fs::path clients = state_root / fsx::kClientsFolder;
  std::error_code ec;
  fs::directory_iterator it(clients, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (same_path(it->path(), state_dir)) continue;
    if (fsx::is_plain_file(it->path() / kManifestFileName)) return true;
  }
  // A listing that fails says nothing about the other clients, whose roaming
  // configuration "no" would remove.
  if (ec && !fsx::is_missing(ec.value())) return std::unexpected(io_error_at(ec.value(), clients));
  return false;
}

Result<OrderedJson> uninstall_modpack(Manager& manager, const UninstallRequest& request) {
  {
    auto change = ClientChange::begin(manager, request.client_path, ChangeStart::uninstall(modpack_entries));
    if (!change) return std::unexpected(change.error());
    const ClientContext* state = &change->context();
    const GameClient& client = state->client;
    // A snapshot that cannot be looked up is no absent one: the uninstall would go on
    // without it and delete the only copy of what it holds.
    std::vector<SnapshotInfo> snapshots;
    if (request.restore_snapshot) {
      auto found = find_snapshots(state->state_dir);
      if (!found) return std::unexpected(found.error());
      snapshots = std::move(*found);
    }
    // Asked only when the roaming configuration may go: without that, a clients folder
    // that cannot be listed holds nothing back.
    bool shared = false;
    if (request.remove_config) {
      auto other = another_client_has_modpack(manager.state_root, state->state_dir);
      if (!other) return std::unexpected(other.error());
      shared = *other;
    }

    // One change on one record: the restore, the mods it gives back, and everything the
    // uninstall removes, set aside before the commit point. Until then a failure takes
    // all of it back, so the client is left as it was.
    std::optional<HeldRestore> held;
    std::vector<AppError> unchangeable;
    auto uninstalled = change->run([&](recovery::WorkRecord& record) -> Status {
      std::vector<std::string> ids;
      if (request.restore_snapshot && !snapshots.empty()) {
        auto restored = restore_snapshot_held(
            {state->state_dir, client, *state->catalog, manager.roaming_root, snapshots.front().id}, record);
        if (!restored) return std::unexpected(restored.error());
        held = std::move(*restored);
        // The client state folder goes with every snapshot: what an older one alone holds
        // of the mods an install removed comes back first, where the client lacks it.
        for (const auto& snapshot : snapshots) ids.push_back(snapshot.id);
        if (auto back = put_back_removed_mods(record, state->state_dir, client, ids); !back) return back;
      }
      auto removal = plan_modpack_removal(state->state_dir, client, *state->catalog);
      if (!removal) return std::unexpected(removal.error());
      if (request.remove_config) {
        // Only the client's own folder: not one that a link on the way puts elsewhere.
        fs::path folder = modpack_config_dir(client.path);
        if (resolves_inside_client(folder, client.path)) removal->configs = folder;
      }
      if (auto aside = set_aside_modpack(*removal, state->state_dir, client, record, unchangeable); !aside) {
        return std::unexpected(aside.error());
      }
      // The manager's libraries are set aside now: a user's copy of the same name that an
      // install removed comes back in their place, before the snapshots go.
      std::vector<std::string> freed;
      for (const auto& file : removal->libraries) {
        if (!ids.empty() && same_path(file.parent_path(), client.mods_dir)) freed.push_back(file.filename().native());
      }
      if (auto back = put_back_removed_files(record, state->state_dir, client, ids, freed); !back) return back;
      // The state folder goes with the change, as its last step: what cannot go now stays
      // on the record in it, for the next settling to finish.
      return record.will_drop_state_folder();
    });
    // Past the commit point the uninstall stands: nothing takes it back.
    if (!uninstalled) return std::unexpected(uninstalled.error());
    if (held) held->copy_documents();
    if (request.remove_config && !shared) {
      auto held = hold_roaming_folders(manager, RoamingMake::Root);
      auto copies = held ? lock_copies(manager.roaming_root, manager.operation_lock_timeout)
                         : Result<CopiesLock>(std::unexpected(held.error()));
      if (auto r = copies ? remove_roaming_config(manager.roaming_root) : Status(std::unexpected(copies.error())); !r) {
        log_warn(log_target::kInstall, fmt::format("uninstall: the roaming settings: {}", r.error().text()));
      }
    }
    // Everything else is out: an entry of the mod pack that may not be changed stays in the
    // client, and the answer says which, so that no read after an ok shows it installed.
    if (!unchangeable.empty()) return std::unexpected(std::move(unchangeable.front()));
  }
  // The lock is released before the check, which may take it for automatic work.
  return patch_report_to_json(check_and_publish(manager).current);
}

Result<std::vector<fs::path>> list_uninstall_client_dirs(const fs::path& state_root) {
  const fs::path clients = state_root / fsx::kClientsFolder;
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(clients, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->symlink_status(kind).type() == fs::file_type::directory && !kind) out.push_back(it->path());
  }
  if (ec && !fsx::is_missing(ec.value())) return std::unexpected(io_error_at(ec.value(), clients));
  return out;
}

int uninstall_mods(const fs::path& state_root) {
  const auto matcher = std::make_shared<const Catalog>(catalog_or_default(load_catalog(catalog_path(state_root))));
  bool failed = false;
  std::vector<fs::path> cleaned;
  auto state_dirs = list_uninstall_client_dirs(state_root);
  if (!state_dirs) {
    // Clients that cannot be listed are not cleaned: that is no success.
    log_warn(log_target::kInstall, fmt::format("uninstall: {}", state_dirs.error().text()));
    return 1;
  }
  for (const auto& state_dir : *state_dirs) {
    // A client that another process of ours is changing is not cleaned now: it keeps its
    // folder for a later run.
    auto client_lock = ClientLock::take_existing(state_dir, kUninstallClientWait);
    if (!client_lock) {
      log_warn(log_target::kInstall, fmt::format("uninstall: {}: {}", display_path(state_dir), client_lock.error().text()));
      failed = true;
      continue;
    }
    if (!*client_lock) continue;  // removed meanwhile
    std::optional<fs::path> client_path;
    auto ini = load_ini(state_dir / kClientIniFileName);
    if (!ini && is_read_failure(ini.error())) {
      // It may name a client that is there: the folder with the mod pack's record stays.
      log_warn(log_target::kInstall, fmt::format("uninstall: {}: {}", display_path(state_dir), ini.error().text()));
      failed = true;
      continue;
    }
    if (ini && *ini) {
      if (auto path = (*ini)->get("client", "path"); path && !path->empty()) client_path = fs::path(*path);
    }
    std::optional<GameClient> client;
    if (client_path) {
      auto found = recorded_client(*client_path);
      if (!found) {
        log_warn(log_target::kInstall, fmt::format("uninstall: {}: {}", display_path(state_dir), found.error().text()));
        failed = true;
        continue;
      }
      client = std::move(*found);
    }
    if (client) {
      // Packages a killed operation set aside come back, so that they go too; the folders
      // are held as for every change, the game left to the uninstaller's own check.
      auto change = ClientChange::begin_held(state_root, std::move(**client_lock), {*client, state_dir, matcher},
                                             ChangeStart::uninstaller(modpack_entries));
      if (!change) {
        log_warn(log_target::kInstall, fmt::format("uninstall: {}: {}", display_path(state_dir), change.error().text()));
        failed = true;
        continue;
      }
      // A killed run of ours that reached its commit point is finished by that settling,
      // the state folder gone with it: nothing is left of the client to take out.
      if (name_is_free(state_dir)) {
        cleaned.push_back(client->path);
        continue;
      }
      // The state folder goes as the change's last step.
      auto removed = remove_modpack_files(state_dir, *client, *matcher, true, change->record());
      if (!removed) {
        // Kept where its records are what a later run needs to finish the job; or an entry
        // that may not be changed stays, for a later run to try again.
        log_warn(log_target::kInstall, fmt::format("uninstall: {}: {}", display_path(state_dir), removed.error().text()));
        failed = true;
        continue;
      }
      cleaned.push_back(client->path);
    } else if (auto waits = recovery::holds_record(state_dir); !waits || *waits) {
      // The client's folder is not found (a drive not mounted): a record that waits for
      // it is the only way the files its change set aside get their names back.
      log_warn(log_target::kInstall,
               fmt::format("uninstall: {} is kept: {}", display_path(state_dir),
                           waits ? "a work record in it waits for its client folder, which is not found"
                                 : waits.error().text()));
      failed = true;
      continue;
    } else if (auto r = (*client_lock)->remove_whole(removing_folder(state_root)); !r) {
      log_warn(log_target::kInstall, fmt::format("uninstall: {}: {}", display_path(state_dir), r.error().text()));
      failed = true;
      continue;
    }
    // What could not go with the change is still on its record, in the folder kept for it.
    if (!name_is_free(state_dir)) {
      log_warn(log_target::kInstall, fmt::format("uninstall: {} is kept until its change is finished", display_path(state_dir)));
      failed = true;
    }
  }
  for (const auto& path : cleaned) log_info(log_target::kLib, fmt::format("removed the modpack from {}", display_path(path)));
  // What a killed removal left half removed goes too, as the next start would remove it.
  if (auto bin = fsx::FolderHandle::open(removing_folder(state_root))) {
    for (const auto& name : bin->entry_names().value_or(std::vector<std::string>{})) (void)bin->remove_entry(name);
  }
  return failed ? 1 : 0;
}

}  // namespace velkaro

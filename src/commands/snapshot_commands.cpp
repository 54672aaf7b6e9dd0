// list_snapshots, create_snapshot, restore_snapshot, delete_snapshot and uninstall_modpack.
#include "catalog/ownership.h"
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/running_game.h"
#include "commands/dispatcher.h"
#include "recovery/client_settling.h"
#include "fsx/fsx.h"
#include "install/uninstall.h"
#include "platform/local_clock.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/snapshot_restore.h"
#include "snapshots/snapshot_take.h"
#include "state/client_lock.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {


OrderedJson snapshot_list(const fs::path& state_dir) { return serialize_snapshot_list(read_snapshots(state_dir)); }

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  table.add({"list_snapshots", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto client = resolve_client(manager, args.optional_path("clientPath"));
               if (!client) return std::unexpected(client.error());
               return snapshot_list(client_state_dir(manager.state_root, client->path));
             }});

  table.add({"create_snapshot", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto guard = lock_operation(manager);
               if (!guard) return std::unexpected(guard.error());
               auto state = open_client_state(manager, args.optional_path("clientPath"));
               if (!state) return std::unexpected(state.error());
               auto client_lock = lock_client(manager, state->client.path);
               if (!client_lock) return std::unexpected(client_lock.error());
               // A killed operation's leftovers are not taken into the snapshot; settling
               // moves packages, so it waits for a moment when the game is not running
               // (a snapshot itself may be taken while it runs).
               if (ensure_game_not_running(state->client.path)) {
                 if (auto settled = settle_client(state->client, state->state_dir);
                     !settled) {
                   return std::unexpected(settled.error());
                 }
               }
               const std::vector<fs::path> none;
               auto taken = create_snapshot_files(
                   {state->state_dir, state->client, state->catalog, none, local_clock()->now(), true});
               if (!taken) return std::unexpected(taken.error());
               return snapshot_list(state->state_dir);
             }});

  table.add({"restore_snapshot", {{"clientPath", ArgType::OptionalText}, {"id"}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto guard = lock_operation(manager);
               if (!guard) return std::unexpected(guard.error());
               auto state = open_client_state(manager, args.optional_path("clientPath"));
               if (!state) return std::unexpected(state.error());
               auto client_lock = lock_client(manager, state->client.path);
               if (!client_lock) return std::unexpected(client_lock.error());
               if (auto idle = ensure_game_not_running(state->client.path); !idle) return std::unexpected(idle.error());
               std::string id = args.text("id");
               // An id that names no snapshot is refused before anything changes.
               if (auto folder = snapshot_dir(state->state_dir, id); !folder) return std::unexpected(folder.error());
               if (auto settled = settle_client(state->client, state->state_dir); !settled) {
                 return std::unexpected(settled.error());
               }
               auto restored =
                   restore_snapshot_files({state->state_dir, state->client, state->catalog, manager.roaming_root, id});
               if (!restored) return std::unexpected(restored.error());
               return snapshot_list(state->state_dir);
             }});

  table.add({"delete_snapshot", {{"clientPath", ArgType::OptionalText}, {"id"}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto guard = lock_operation(manager);
               if (!guard) return std::unexpected(guard.error());
               auto client = resolve_client(manager, args.optional_path("clientPath"));
               if (!client) return std::unexpected(client.error());
               fs::path state_dir = client_state_dir(manager.state_root, client->path);
               auto client_lock = lock_client(manager, client->path);
               if (!client_lock) return std::unexpected(client_lock.error());
               auto folder = snapshot_dir(state_dir, args.text("id"));
               if (!folder) return std::unexpected(folder.error());
               if (auto removed = fsx::remove_path_at_once(*folder, removing_folder(manager.state_root)); !removed) return std::unexpected(removed.error());
               return snapshot_list(state_dir);
             }});

  ArgSpec request_arg{"request", ArgType::Value, [](const Json& value) -> std::optional<std::string> {
                        auto read = read_uninstall_request(value);
                        if (!read) return read.error();
                        return std::nullopt;
                      }};
  table.add({"uninstall_modpack", {request_arg}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               return uninstall_modpack(manager, *read_uninstall_request(args.value("request")));
             }});
}

}  // namespace velkaro

// list_snapshots, create_snapshot, restore_snapshot, delete_snapshot and uninstall_modpack.
#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "commands/dispatcher.h"
#include "fsx/fsx.h"
#include "install/uninstall.h"
#include "log/log.h"
#include "platform/local_clock.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/snapshot_restore.h"
#include "snapshots/snapshot_take.h"
#include "state/client_change.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The four snapshot commands all answer through here with a list read anew from the state folder,
// so a caller sees what is there after the command and not what it asked for.
OrderedJson snapshot_list(const fs::path& state_dir) { return serialize_snapshot_list(read_snapshots(state_dir)); }

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  table.add({"list_snapshots", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // Listing starts no ClientChange, unlike the commands below; it needs only the
               // client's path to find the state folder.
               auto client = resolve_client(manager, args.optional_path("clientPath"));
               if (!client) return std::unexpected(client.error());
               return snapshot_list(client_state_dir(manager.state_root, client->path));
             }});

  table.add({"create_snapshot", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // change stays alive to the end of the handler, so the list in the answer is read
               // before it ends. The restore and delete handlers keep the same order.
               auto change = ClientChange::begin(manager, args.optional_path("clientPath"), ChangeStart::snapshot_taken());
               if (!change) return std::unexpected(change.error());
               const std::vector<fs::path> none;
               auto taken = create_snapshot_files(
                   {change->state_dir(), change->client(), change->catalog(), none, local_clock()->now(), true},
                   change->snapshot_record());
               if (!taken) return std::unexpected(taken.error());
               return snapshot_list(change->state_dir());
             }});

  table.add({"restore_snapshot", {{"clientPath", ArgType::OptionalText}, {"id"}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // The start check holds this string by reference. It is declared ahead of change
               // and so destroyed after it, which keeps the reference valid even if the check
               // lives on inside change.
               std::string id = args.text("id");
               // An id that names no snapshot is refused before anything changes.
               auto start = ChangeStart::snapshot_restored([&id](const fs::path& state_dir) -> Status {
                 if (auto folder = snapshot_dir(state_dir, id); !folder) return std::unexpected(folder.error());
                 return {};
               });
               auto change = ClientChange::begin(manager, args.optional_path("clientPath"), std::move(start));
               if (!change) return std::unexpected(change.error());
               auto restored = restore_snapshot_files(
                   {change->state_dir(), change->client(), change->catalog(), manager.roaming_root, id}, change->record());
               if (!restored) return std::unexpected(restored.error());
               return snapshot_list(change->state_dir());
             }});

  table.add({"delete_snapshot", {{"clientPath", ArgType::OptionalText}, {"id"}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto change = ClientChange::begin(manager, args.optional_path("clientPath"), ChangeStart::snapshot_deleted());
               if (!change) return std::unexpected(change.error());
               const fs::path& state_dir = change->state_dir();
               // Unlike a restore, a delete looks the id up once the change has begun; an id that
               // gives no folder still returns before anything is removed.
               auto folder = snapshot_dir(state_dir, args.text("id"));
               if (!folder) return std::unexpected(folder.error());
               // Held from the state folder with no link on the way, so that the removal
               // goes through its handle: a link put there meanwhile leads to no snapshot.
               auto backups = fsx::PinnedFolder::open(folder->parent_path(), state_dir, true);
               if (!backups) return std::unexpected(backups.error());
               // The entry is named relative to the held handle: for a folder a/b the handle is on
               // a and the name removed is b.
               auto removed = fsx::remove_entry_renamed(backups->fd(), folder->filename().native(), *folder,
                                                        removing_folder(manager.state_root));
               // Two results are nested here. The outer error fails the command; an error inside a
               // successful result is only logged, and the command still answers with the list.
               if (!removed) return std::unexpected(removed.error());
               // Out of the backups folder the snapshot is gone; what is left of it in the
               // removal folder the next start empties.
               if (*removed) {
                 log_warn(log_target::kLib, fmt::format("deleting the snapshot {}: {}", args.text("id"), (*removed)->text()));
               }
               return snapshot_list(state_dir);
             }});

  // A returned text refuses the argument and nullopt accepts it. The request parsed here is
  // dropped, so the handler has to parse the value again.
  ArgSpec request_arg{"request", ArgType::Value, [](const Json& value) -> std::optional<std::string> {
                        auto read = read_uninstall_request(value);
                        if (!read) return read.error();
                        return std::nullopt;
                      }};
  table.add({"uninstall_modpack", {request_arg}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // The dereference has no test of its own: it needs the check of request_arg to have
               // passed on this same value, since an expected that holds an error must not be
               // dereferenced.
               return uninstall_modpack(manager, *read_uninstall_request(args.value("request")));
             }});
}

}  // namespace velkaro

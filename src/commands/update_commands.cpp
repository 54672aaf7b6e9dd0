// get_patch_report, check_now, update_modpack and migrate_modpack.
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/game_version.h"
#include "clients/running_game.h"
#include "commands/dispatcher.h"
#include "deploy/manifest.h"
#include "deploy/modpack_presence.h"
#include "releases/release_client.h"
#include "state/client_lock.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "updates/apply_release.h"
#include "updates/migration.h"
#include "updates/patch_publish.h"
#include "updates/update_check.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {


Status update_client(Manager& manager, const std::optional<fs::path>& path) {
  auto guard = lock_operation(manager);
  if (!guard) return std::unexpected(guard.error());
  auto client = resolve_supported_client(manager, path);
  if (!client) return std::unexpected(client.error());
  auto client_lock = lock_client(manager, client->path);
  if (!client_lock) return std::unexpected(client_lock.error());
  if (auto idle = ensure_game_not_running(client->path); !idle) return idle;
  auto latest = fetch_latest_release(release_endpoint(manager), format_game_version(client->version));
  if (!latest) return std::unexpected(latest.error());
  if (!latest->release || latest->status != ReleaseStatus::Compatible) {
    return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "no release supports this client yet"));
  }
  // Offered means applied: an equal or older release is installed as well.
  auto applied = apply_release(manager, client->path, std::move(*latest->release));
  if (!applied) return std::unexpected(applied.error());
  return {};
}

Status migrate_client(Manager& manager, const std::optional<fs::path>& path) {
  auto guard = lock_operation(manager);
  if (!guard) return std::unexpected(guard.error());
  auto context = open_supported_context(manager, path);
  if (!context) return std::unexpected(context.error());
  auto client_lock = lock_client(manager, context->client.path);
  if (!client_lock) return std::unexpected(client_lock.error());
  auto manifest = read_installed_manifest(context->state_dir, context->client.mods_dir, PackageMatcher(*context->catalog));
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return std::unexpected(new_coded_error(ErrorCode::NotInstalled, "the modpack is not installed in this client"));
  auto migrated = migrate_packages(*context, (*manifest)->mods);
  if (!migrated) return std::unexpected(migrated.error());
  return {};
}

}  // namespace

void register_update_commands(CommandTable& table) {
  table.add({"get_patch_report", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               return patch_report_to_json(current_report(manager));
             }});

  table.add({"check_now", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               return patch_report_to_json(check_and_publish(manager).current);
             }});

  table.add({"update_modpack", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // The operation lock is released before the check, which waits for its own.
               if (auto updated = update_client(manager, args.optional_path("clientPath")); !updated) {
                 return std::unexpected(updated.error());
               }
               return patch_report_to_json(check_and_publish(manager).current);
             }});

  table.add({"migrate_modpack", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               if (auto migrated = migrate_client(manager, args.optional_path("clientPath")); !migrated) {
                 return std::unexpected(migrated.error());
               }
               return patch_report_to_json(check_and_publish(manager).current);
             }});
}

}  // namespace velkaro

// get_patch_report, check_now, update_modpack and migrate_modpack.
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/game_version.h"
#include "commands/dispatcher.h"
#include "deploy/manifest.h"
#include "deploy/modpack_presence.h"
#include "releases/release_client.h"
#include "state/client_change.h"
#include "state/manager.h"
#include "updates/apply_release.h"
#include "updates/migration.h"
#include "updates/patch_publish.h"
#include "updates/update_check.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {


// change is local to this function and ends on return; update_modpack counts on that when it goes
// on to the check.
Status update_client(Manager& manager, const std::optional<fs::path>& path) {
  // The catalog comes with the release: refreshed and loaded by the update.
  auto change = ClientChange::begin(manager, path, ChangeStart::release_applied());
  if (!change) return std::unexpected(change.error());
  // The version asked for is that of the client begin resolved, so the fetch cannot come before
  // it.
  auto latest = fetch_latest_release(release_endpoint(manager), format_game_version(change->client().version));
  if (!latest) return std::unexpected(latest.error());
  // Both tests are needed: the answer may hold no release at all, or one with a status other than
  // Compatible. Either way apply_release has not been called yet.
  if (!latest->release || latest->status != ReleaseStatus::Compatible) {
    return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "no release supports this client yet"));
  }
  // Offered means applied: an equal or older release is installed as well.
  auto applied = apply_release(manager, *change, std::move(*latest->release));
  if (!applied) return std::unexpected(applied.error());
  return {};
}

Status migrate_client(Manager& manager, const std::optional<fs::path>& path) {
  auto change = ClientChange::begin(manager, path);
  if (!change) return std::unexpected(change.error());
  // This points into change and is valid only as long as change lives.
  const ClientContext* context = &change->context();
  auto manifest = read_installed_manifest(context->state_dir, context->client.mods_dir, PackageMatcher(*context->catalog));
  // A failed read and an absent modpack are told apart: the outer result carries the read error,
  // while an empty inner optional gives NotInstalled.
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return std::unexpected(new_coded_error(ErrorCode::NotInstalled, "the modpack is not installed in this client"));
  auto migrated = migrate_packages(*change, (*manifest)->mods);
  if (!migrated) return std::unexpected(migrated.error());
  return {};
}

}  // namespace

void register_update_commands(CommandTable& table) {
  // Answers from current_report without calling check_and_publish; check_now is the command that
  // runs a check first.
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
               // Reached only after a successful update: a failed one has returned its own error,
               // and check_and_publish is not called for it.
               return patch_report_to_json(check_and_publish(manager).current);
             }});

  table.add({"migrate_modpack", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // migrate_client has returned before the check runs, so the change it held has
               // ended, as in update_modpack.
               if (auto migrated = migrate_client(manager, args.optional_path("clientPath")); !migrated) {
                 return std::unexpected(migrated.error());
               }
               return patch_report_to_json(check_and_publish(manager).current);
             }});
}

}  // namespace velkaro

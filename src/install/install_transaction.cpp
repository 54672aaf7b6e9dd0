/*
 * Installs the mod pack into one client. install_modpack does the slow and fallible work first: it
 * finds the release, resolves the selection, downloads packages and libraries, and plans the
 * library change. It then hands the result to run_install_transaction, which takes the snapshot
 * and commits on the change's record. The order matters: until the transaction starts, a failed
 * lookup or download ends the command before the mods folder or the packages are touched. A failed
 * commit goes through rollback_with_snapshot, which is given the original error.
 */
#include "install/install_transaction.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "catalog/component_graph.h"
#include "catalog/ownership.h"
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/running_game.h"
#include "dependencies/dependency_state.h"
#include "dependencies/dependency_transfer.h"
#include "deploy/apply.h"
#include "deploy/manifest.h"
#include "digest/checksum.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "install/other_mods.h"
#include "install_rollback/rollback.h"
#include "platform/local_clock.h"
#include "releases/release_client.h"
#include "releases/release_downloads.h"
#include "snapshots/snapshot_take.h"
#include "state/client_change.h"
#include "state/manager.h"
#include "updates/patch_publish.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// Links followed: a mods folder that is a link to a folder still holds the client's mods.
bool is_folder(const fs::path& path) {
  // A failed stat, for a missing path or any other reason, counts as no folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::optional<Release>> fetch_client_release(const Manager& manager, const GameClient& client) {
  auto latest = fetch_latest_release(release_endpoint(manager), format_game_version(client.version));
  if (!latest) {
    if (error_code(latest.error()) == ErrorCode::Http) {
      return std::unexpected(new_coded_error(ErrorCode::Offline, "the release server is unreachable"));
    }
    return std::unexpected(latest.error());
  }
  // A waiting status counts as no release even if one came with it. The empty optional is a
  // success value; install_modpack turns it into ReleaseUnavailable.
  if (!latest->release || latest->status == ReleaseStatus::Waiting) return std::optional<Release>();
  return std::move(latest->release);
}

Result<std::set<std::string>> resolve_selection(const std::vector<CatalogComponent>& components,
                                                const std::vector<std::string>& requested) {
  for (const auto& id : requested) {
    if (find_component(components, id) == nullptr) {
      return std::unexpected(new_coded_error(ErrorCode::UnknownComponent, fmt::format("unknown component {}", id)));
    }
  }
  // Required components join the requested ones before the closure, so an empty request still
  // selects them and what they need. An id both requested and required stands in the list twice,
  // but once in the set returned.
  std::vector<std::string> work(requested.begin(), requested.end());
  for (const auto& c : components) {
    if (c.required) work.push_back(c.id);
  }
  return dependency_closure(components, work);
}

std::vector<std::string> component_ids_in_state(const Installation& installation,
                                                std::optional<ComponentState> filter) {
  std::vector<std::string> out;
  for (const auto& c : installation.components) {
    if (c.state == ComponentState::Missing) continue;
    if (filter && c.state != *filter) continue;
    out.push_back(c.id);
  }
  return out;
}

Result<AppliedPackages> run_install_transaction(InstallTransaction t, recovery::WorkRecord& record,
                                                recovery::WorkRecord& snapshot_record) {
  // Nothing on disk has been touched by this function yet, so a wrong digest needs no undo.
  for (const auto& p : t.packages) {
    if (auto ok = verify_sha256(p.bytes, p.package.sha256); !ok) return std::unexpected(ok.error());
  }
  // From here on the paths found in the client's own listing are used, not the spelling the
  // request came with.
  auto reviewed = check_reviewed_paths(t.state_dir, t.client, t.catalog, t.remove_others);
  if (!reviewed) return std::unexpected(reviewed.error());

  // A change of its own, through before the installation begins: a failed installation
  // leaves the client as it was, and the snapshot beside it.
  std::optional<std::string> snapshot_id;
  // Removing mods forces a snapshot even when take_snapshot is false: one reviewed path is enough.
  // With neither folder present the snapshot is skipped, and snapshot_id stays empty for the
  // rollback below.
  if ((!reviewed->empty() || t.take_snapshot) &&
      (is_folder(t.client.mods_dir) || is_folder(modpack_config_dir(t.client.path)))) {
    auto taken =
        create_snapshot_files({t.state_dir, t.client, t.catalog, *reviewed, local_clock()->now(), false}, snapshot_record);
    if (!taken) return std::unexpected(taken.error());
    snapshot_id = taken->id;
  }

  std::error_code ec;
  fs::create_directories(fsx::through_held(t.client.mods_dir), ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), t.client.mods_dir));

  std::set<std::string> keep_parked;
  // Parked ids count only where this installation brings a package for them: with a and b parked
  // and packages b and c, keep_parked is just b. The loop has to run before the plan is built,
  // because the packages are moved out of t there.
  for (const auto& p : t.packages) {
    if (t.parked_ids.contains(p.package.id)) keep_parked.insert(p.package.id);
  }
  ApplyPlan plan{t.state_dir, t.client, t.catalog, t.release_version, std::move(t.packages),
                 std::move(keep_parked), true, t.move};
  // The libraries, their notices and the removal of the chosen mods go on the packages'
  // record, before its commit point.
  plan.extras.files = t.libraries.files;
  plan.extras.retire = t.libraries.retire;
  plan.extras.state_files = t.libraries.notices;
  // Captures t by reference, so the callback must not be kept beyond this function; apply_packages
  // is called while t is still alive.
  plan.extras.edit_manifest = [&](InstallManifest& manifest) { t.libraries.record_in(manifest); };
  // The snapshot above has already had its copy of this list; reviewed holds nothing usable after
  // the move.
  plan.extras.remove = std::move(*reviewed);
  auto applied = apply_packages(plan, record);
  if (!applied) {
    // t.client and t.catalog were not moved into the plan, so they can still describe the client
    // for the rollback.
    const ClientContext context{t.client, t.state_dir, std::make_shared<const Catalog>(t.catalog)};
    return std::unexpected(rollback_with_snapshot(context, t.roaming_root, snapshot_id, applied.error(), record));
  }
  return applied;
}

Result<OrderedJson> install_modpack(Manager& manager, const InstallRequest& request) {
  // Declared outside the block so that it outlives the change: the change is destroyed at the
  // closing brace, before check_and_publish runs.
  Installation view;
  {
    // What an earlier install killed part-way left is settled first, so that the parked
    // packages and the snapshot are seen as they were.
    auto change = ClientChange::begin(manager, request.client_path, ChangeStart::release_applied());
    if (!change) return std::unexpected(change.error());
    auto release = fetch_client_release(manager, change->client());
    if (!release) return std::unexpected(release.error());
    if (!*release) {
      return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "no release supports this client yet"));
    }
    if (auto loaded = change->load_catalog(manager); !loaded) return std::unexpected(loaded.error());
    const ClientContext* context = &change->context();
    const Catalog& catalog = *context->catalog;
    auto selection = resolve_selection(catalog.components, request.components);
    if (!selection) return std::unexpected(selection.error());
    // A selection the release cannot fully serve is refused before the first package is
    // downloaded.
    for (const auto& id : *selection) {
      if (find_release_package((*release)->packages, id) == nullptr) {
        return std::unexpected(
            new_coded_error(ErrorCode::ReleaseUnavailable, fmt::format("the release has no package {}", id)));
      }
    }
    auto packages = download_packages(release_endpoint(manager), **release, *selection);
    if (!packages) return std::unexpected(packages.error());
    auto needed = needed_dependencies(catalog, std::vector<std::string>(selection->begin(), selection->end()),
                                      request.excluded_dependencies);
    if (!needed) return std::unexpected(needed.error());
    auto fetched =
        fetch_dependencies(*manager.download_http, context->state_dir, context->client, catalog, *needed, request.remove_others);
    if (!fetched) return std::unexpected(fetched.error());
    // The downloads can take long enough for the game to be started meanwhile, so this check comes
    // after them and before the client's state is read.
    if (auto idle = change->ensure_game_idle(); !idle) return std::unexpected(idle.error());
    auto before = build_installation_view(*context);
    if (!before) return std::unexpected(before.error());
    // Read after the downloads, so the set reflects what is parked just before the transaction,
    // not when the command began.
    auto parked = component_ids_in_state(*before, ComponentState::Disabled);
    auto manifest = read_manifest(context->state_dir);
    if (!manifest) return std::unexpected(manifest.error());
    auto libraries = plan_library_change(context->client, catalog, *needed, *fetched, *manifest ? &**manifest : nullptr,
                                         request.remove_others);
    if (!libraries) return std::unexpected(libraries.error());

    // Filled by position, so the order must match the struct's members. The list ends at
    // take_snapshot: move keeps its default and libraries is set separately.
    InstallTransaction transaction{context->state_dir,
                                   context->client,
                                   catalog,
                                   std::move(*packages),
                                   (*release)->version,
                                   request.remove_others,
                                   std::set<std::string>(parked.begin(), parked.end()),
                                   manager.roaming_root,
                                   request.take_snapshot};
    // The library bytes are borrowed from fetched, which therefore has to stay alive until the
    // transaction returns.
    transaction.libraries = std::move(*libraries);
    auto done = run_install_transaction(std::move(transaction), change->record(), change->snapshot_record());
    if (!done) return std::unexpected(done.error());
    // The answer from what the change wrote: nothing after its commit point fails it.
    auto after = build_installation_view(*context, done->manifest, done->mods, done->parked);
    if (!after) return std::unexpected(after.error());
    view = std::move(*after);
  }
  // The installed client's status changed: the page and the notifications hear of it.
  check_and_publish(manager);
  return serialize_installation(view);
}

}  // namespace velkaro

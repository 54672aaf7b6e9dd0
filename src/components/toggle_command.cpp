#include "components/toggle_command.h"

#include <fmt/format.h>

#include "catalog/catalog_store.h"
#include "components/component_toggle.h"
#include "components/installation_view.h"
#include "dependencies/dependency_transfer.h"
#include "releases/release_client.h"
#include "releases/release_downloads.h"
#include "state/client_change.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The packages of the missing ids from the release the client has installed.
Result<ToggleExtras> release_packages(Manager& manager, const ClientContext& context, const std::vector<std::string>& missing,
                                      const std::optional<InstallManifest>& manifest) {
  std::string installed = manifest ? manifest->modpack : std::string();
  auto latest = fetch_latest_release(release_endpoint(manager), format_game_version(context.client.version));
  if (!latest) return std::unexpected(latest.error());
  if (!latest->release || latest->status != ReleaseStatus::Compatible ||
      (!installed.empty() && installed != latest->release->version)) {
    return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "update the modpack before adding components"));
  }
  const Release& release = *latest->release;
  for (const auto& id : missing) {
    if (find_release_package(release.packages, id) == nullptr) {
      return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, fmt::format("the release has no package {}", id)));
    }
  }
  auto packages = download_packages(release_endpoint(manager), release, std::set<std::string>(missing.begin(), missing.end()));
  if (!packages) return std::unexpected(packages.error());
  ToggleExtras extras;
  extras.packages = std::move(*packages);
  extras.release_version = release.version;
  return extras;
}

}  // namespace

Result<OrderedJson> set_component_enabled(Manager& manager, const std::optional<fs::path>& client_path,
                                          const std::string& component_id, bool enabled) {
  // A killed change's record is settled first: undoing it may put the manifest back.
  auto change = ClientChange::begin(manager, client_path);
  if (!change) return std::unexpected(change.error());
  const ClientContext* context = &change->context();
  const auto shared = shared_matcher(context->catalog);
  const PackageMatcher& matcher = *shared;
  // Read once, for the downloads and the toggle: nothing changes it before the toggle. A
  // manifest that cannot be read fails the command where the toggle would have read it.
  auto recorded = read_manifest(context->state_dir);
  const InstallManifest* readable = recorded && *recorded ? &**recorded : nullptr;
  // Listed once for the missing ids, the moves, the manifest and the answer.
  auto listed = list_packages(*context, matcher);
  if (!listed) return std::unexpected(listed.error());
  FolderPackages folders = std::move(*listed);
  std::vector<std::string> missing;
  std::set<std::string> needed;
  if (enabled) {
    if (auto component = require_component(context->catalog->components, component_id); !component) {
      return std::unexpected(component.error());
    }
    const auto closure = dependency_closure(context->catalog->components, component_id);
    missing = lacking(closure, folders);
    needed = closure_dependencies(*context->catalog, closure);
  }
  if (!recorded) return std::unexpected(recorded.error());
  // A library the user installed personally is never fetched: nothing is to be removed.
  auto fetched = fetch_dependencies(*manager.download_http, readable, context->client, *context->catalog, needed, {});
  if (!fetched) return std::unexpected(fetched.error());
  ToggleExtras extras;
  if (!missing.empty()) {
    auto released = release_packages(manager, *context, missing, *recorded);
    if (!released) return std::unexpected(released.error());
    extras = std::move(*released);
  }
  auto libraries = plan_library_change(context->client, *context->catalog, needed, *fetched, readable);
  if (!libraries) return std::unexpected(libraries.error());
  extras.libraries = std::move(*libraries);
  // The game may have been started while the manifest was read and anything downloaded.
  if (auto idle = change->ensure_game_idle(); !idle) return std::unexpected(idle.error());
  auto done = toggle_listed(*context, matcher, component_id, enabled, folders, std::move(*recorded), extras,
                            change->record());
  if (!done) return std::unexpected(done.error());
  // The answer from what the switch wrote: nothing after its commit point fails it.
  auto view = build_installation_view(*context, done->manifest, done->mods, done->parked);
  if (!view) return std::unexpected(view.error());
  return serialize_installation(*view);
}

}  // namespace velkaro

#include "install/install_plan.h"

#include <fmt/format.h>

#include "catalog/catalog_json.h"
#include "catalog/catalog_store.h"
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "components/installation_view.h"
#include "deploy/manifest.h"
#include "deploy/modpack_presence.h"
#include "install/install_transaction.h"
#include "install/other_mods.h"
#include "log/log.h"
#include "releases/catalog_refresh.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

void refresh_if_free(Manager& manager, const Release& release) {
  auto lock = try_lock_operation(manager);
  if (!lock) {
    log_warn(log_target::kServiceSetup, fmt::format("catalog refresh: {}", lock.error().text()));
    return;
  }
  if (auto refreshed = refresh_catalog(release_endpoint(manager), manager.state_root, release); !refreshed) {
    log_warn(log_target::kServiceSetup, fmt::format("catalog refresh: {}", refreshed.error().text()));
  }
}

// A path that is not UTF-8 cannot travel to the page: that entry alone stays out.
std::vector<OtherMod> utf8_only(std::vector<OtherMod> mods) {
  std::erase_if(mods, [](const OtherMod& mod) {
    if (is_valid_utf8(mod.path.native())) return false;
    log_warn(log_target::kServiceSetup, fmt::format("skipping {}: not UTF-8", display_path(mod.path)));
    return true;
  });
  return mods;
}

}  // namespace

std::string_view release_source_name(ReleaseSource source) {
  switch (source) {
    case ReleaseSource::Release:
      return "release";
    case ReleaseSource::Offline:
      return "offline";
    case ReleaseSource::Unavailable:
      break;
  }
  return "unavailable";
}

void serialize_dependency_statuses(OrderedJson& object, const std::vector<DependencyStatus>& statuses) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : statuses) {
    OrderedJson entry;
    entry["id"] = s.id;
    entry["state"] = dependency_state_name(s.state);
    entry["file"] = s.file ? OrderedJson(*s.file) : OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  object["dependencies"] = std::move(list);
}

Result<OrderedJson> prepare_install(Manager& manager, const std::optional<fs::path>& client_path) {
  auto client = resolve_client(manager, client_path);
  if (!client) return std::unexpected(client.error());

  std::optional<Release> release;
  ReleaseSource source = ReleaseSource::Unavailable;
  // Why the lookup failed when the service answered: the wizard names it (a release
  // that fails its signature is not one that does not exist yet).
  std::optional<ErrorCode> release_error;
  if (auto fetched = fetch_client_release(manager, *client); fetched) {
    release = std::move(*fetched);
    if (release) source = ReleaseSource::Release;
  } else if (error_code(fetched.error()) == ErrorCode::Offline) {
    source = ReleaseSource::Offline;
  } else {
    log_warn(log_target::kServiceSetup, fmt::format("release lookup: {}", fetched.error().text()));
    release_error = error_code(fetched.error());
  }
  if (release) refresh_if_free(manager, *release);

  std::optional<Catalog> catalog = load_cached_catalog(manager.state_root);
  const Catalog matcher = catalog_or_default(catalog);
  const fs::path state_dir = client_state_dir(manager.state_root, client->path);
  auto manifest = read_installed_manifest(state_dir, client->mods_dir, PackageMatcher(matcher));
  if (!manifest) return std::unexpected(manifest.error());
  const bool installed = manifest->has_value();

  std::vector<DependencyStatus> statuses;
  std::vector<std::string> current;
  std::vector<std::string> chosen;
  std::vector<std::string> parked;
  if (catalog) {
    const ClientContext context{*client, state_dir, std::make_shared<const Catalog>(*catalog)};
    auto view = build_installation_view(context);
    if (!view) return std::unexpected(view.error());
    auto again = read_manifest(state_dir);
    if (!again) return std::unexpected(again.error());
    // A failed walk would show the user's own library as missing: the plan answers the error.
    auto states = dependency_statuses(client->mods_dir, *again ? &**again : nullptr, *catalog);
    if (!states) return std::unexpected(states.error());
    statuses = std::move(*states);
    current = component_ids_in_state(*view, std::nullopt);
    // Missing ones included: a reinstall keeps what the manifest chose, not only what is on disk.
    for (const auto& c : view->components) chosen.push_back(c.id);
    parked = component_ids_in_state(*view, ComponentState::Disabled);
  }
  // The plan only shows: a folder it cannot list offers no mods to remove, and the install
  // checks the chosen ones against a listing of its own.
  auto listed = list_other_mods(*client, matcher).value_or(std::vector<OtherMod>{});
  auto others = utf8_only(without_own_libraries(std::move(listed), statuses));

  OrderedJson plan;
  plan["client"] = serialize_game_client(*client);
  plan["catalog"] = catalog ? serialize_catalog(*catalog) : OrderedJson(nullptr);
  if (release) {
    OrderedJson entry;
    entry["version"] = release->version;
    entry["notes"] = release->notes ? serialize_localized(*release->notes) : OrderedJson(nullptr);
    plan["release"] = std::move(entry);
  } else {
    plan["release"] = nullptr;
  }
  plan["source"] = release_source_name(source);
  plan["releaseError"] = release_error ? OrderedJson(wire_name(*release_error)) : OrderedJson(nullptr);
  OrderedJson list = OrderedJson::array();
  for (const auto& mod : others) list.push_back(serialize_other_mod(mod));
  plan["otherMods"] = std::move(list);
  plan["installed"] = installed;
  plan["currentComponents"] = current;
  plan["chosenComponents"] = chosen;
  plan["parkedComponents"] = parked;
  serialize_dependency_statuses(plan, statuses);
  return plan;
}

}  // namespace velkaro

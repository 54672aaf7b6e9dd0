// Switching single components of an installed mod pack on and off: a disabled
// component's packages are parked in the client state folder, where the game does not
// load them, and moved back when it is enabled again.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct Manager;

// The component with that id, else UnknownComponent "unknown component {}".
Result<const CatalogComponent*> require_component(const std::vector<CatalogComponent>& components, std::string_view id);

// The component and every component it needs, directly or through others; ids that are
// no catalog component never enter it.
std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components, std::string_view id);

// The ids of the component's closure with a package in neither the mods folder nor the
// parked folder, ascending.
Result<std::vector<std::string>> missing_closure_ids(const ClientContext& context, std::string_view id);

// The catalog libraries that the component's closure needs.
std::set<std::string> toggle_dependencies(const Catalog& catalog, std::string_view id);

// Moves the file, replacing a file at the target. A rename where it can; else (another
// disk) a copy to "<target>.part" that is checked against the source and renamed into
// place before the source is deleted.
Status move_path(const std::filesystem::path& source, const std::filesystem::path& target);

// Enabling moves the parked packages of the component's closure back into the mods
// folder (NotInstalled with the missing ids joined by "," when some have no package);
// disabling parks the packages of the component and of every component that depends on
// it (RequiredComponent "{} is required" before anything moves when one is required).
// Every file of a moved component goes, not only the one the owner index holds. Then
// manifest.ini is rebuilt. Returns the moved ids.
Result<std::vector<std::string>> toggle_component(const ClientContext& context, std::string_view id, bool enabled);

// The command: under the operation lock, with the game checked before every change;
// enabling first downloads what the closure lacks (its libraries from the reviewed
// locations, its packages from the release the client has installed) and verifies it
// all in memory before the first file moves. Answers with the new installation view.
Result<OrderedJson> set_component_enabled(Manager& manager, const std::optional<std::filesystem::path>& client_path,
                                          const std::string& component_id, bool enabled);

}  // namespace velkaro

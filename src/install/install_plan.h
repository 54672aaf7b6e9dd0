// What the install wizard shows before an installation: the client, the catalog
// (refreshed from the release where possible), the release and where it came from, the
// other authors' mods, the installed and parked components and the libraries' states.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "dependencies/dependency_state.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct Manager;

enum class ReleaseSource : std::uint8_t { Release = 0, Offline = 1, Unavailable = 2 };

// "release", "offline", "unavailable".
std::string_view release_source_name(ReleaseSource source);

// Sets "dependencies" of the object to [{"id", "state", "file"}].
void serialize_dependency_statuses(OrderedJson& object, const std::vector<DependencyStatus>& statuses);

// The InstallPlan {"client", "catalog", "release", "source", "releaseError", "otherMods",
// "installed", "currentComponents", "chosenComponents", "parkedComponents",
// "dependencies"}. "releaseError" is the code of a failed release lookup other than
// "offline", else null; "chosenComponents" every component of the installation, missing
// ones included. Changes nothing in the
// client; the catalog is refreshed only when a release came and the operation lock is
// free this instant.
Result<OrderedJson> prepare_install(Manager& manager, const std::optional<std::filesystem::path>& client_path);

}  // namespace velkaro

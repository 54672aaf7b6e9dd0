// The command that switches a component on or off: the downloads a switch on needs, the
// switch itself (components/component_toggle.h) and the answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct Manager;

// Under the operation lock, with the game checked before every change; enabling first
// downloads what the closure lacks (its libraries from the reviewed locations, its
// packages from the release the client has installed) and verifies it all in memory
// before the first file moves. Answers with the new installation view.
Result<OrderedJson> set_component_enabled(Manager& manager, const std::optional<std::filesystem::path>& client_path,
                                          const std::string& component_id, bool enabled);

}  // namespace velkaro

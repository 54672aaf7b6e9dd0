// Which client a command means and how it opens it: the clients found from the manager's
// settings (the folders added by hand, the selected client) and the client's state folder
// and cached catalog under the state root.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "error/app_error.h"

namespace velkaro {

struct Manager;

// With the default launcher location and the manual folders of the settings.
std::vector<GameClient> discover_clients(const Manager& manager);

// ClientNotFound "no game client found" when nothing matches; the client may have a problem.
Result<GameClient> resolve_client(const Manager& manager, const std::optional<std::filesystem::path>& path);
// Also ClientUnsupported "{} is not supported: {}".
Result<GameClient> resolve_supported_client(const Manager& manager,
                                            const std::optional<std::filesystem::path>& path);

ClientList build_client_list(const Manager& manager);

Result<ClientContext> open_context(const Manager& manager, const std::optional<std::filesystem::path>& client_path);
Result<ClientContext> open_supported_context(const Manager& manager,
                                             const std::optional<std::filesystem::path>& client_path);
// Any client, usable or not, with the cached catalog or else the default one.
Result<ClientContext> open_client_state(const Manager& manager,
                                        const std::optional<std::filesystem::path>& client_path);

}  // namespace velkaro

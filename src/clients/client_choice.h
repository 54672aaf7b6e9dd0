// Which client a command means, and the client list of the page.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "clients/game_client.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct Manager;

struct ClientList {
  std::vector<GameClient> clients;
  std::optional<std::filesystem::path> selected;
};

// The client with the selected path, else the first preferred usable one, else the
// first usable one.
const GameClient* choose_client(const std::vector<GameClient>& clients,
                                const std::optional<std::filesystem::path>& selected);

// ClientNotFound "no game client found" when nothing matches; the client may have a problem.
Result<GameClient> resolve_client(const Manager& manager, const std::optional<std::filesystem::path>& path);
// Also ClientUnsupported "{} is not supported: {}".
Result<GameClient> resolve_supported_client(const Manager& manager,
                                            const std::optional<std::filesystem::path>& path);

ClientList build_client_list(const Manager& manager);
// {"clients": [...], "selected": path or null}
OrderedJson serialize_client_list(const ClientList& list);

}  // namespace velkaro

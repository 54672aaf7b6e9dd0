// Choosing among the clients, and the client list of the page.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "clients/game_client.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct ClientList {
  std::vector<GameClient> clients;
  std::optional<std::filesystem::path> selected;
};

// The client with the selected path, else the first preferred usable one, else the
// first usable one.
const GameClient* choose_client(const std::vector<GameClient>& clients,
                                const std::optional<std::filesystem::path>& selected);

// {"clients": [...], "selected": path or null}
OrderedJson serialize_client_list(const ClientList& list);

}  // namespace velkaro

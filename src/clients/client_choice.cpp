#include "clients/client_choice.h"

#include <fmt/format.h>

#include "clients/discovery.h"
#include "clients/path_key.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

const GameClient* choose_client(const std::vector<GameClient>& clients, const std::optional<fs::path>& selected) {
  if (selected) {
    for (const auto& c : clients) {
      if (same_path(c.path, *selected)) return &c;
    }
  }
  for (const auto& c : clients) {
    if (c.preferred && !c.problem) return &c;
  }
  for (const auto& c : clients) {
    if (!c.problem) return &c;
  }
  return nullptr;
}

Result<GameClient> resolve_client(const Manager& manager, const std::optional<fs::path>& path) {
  auto not_found = [] {
    return std::unexpected(new_coded_error(ErrorCode::ClientNotFound, "no game client found"));
  };
  std::vector<GameClient> clients = discover_clients(manager);
  if (path) {
    for (auto& c : clients) {
      if (same_path(c.path, *path)) return std::move(c);
    }
    if (auto inspected = inspect_client(*path, ClientSource::Manual)) return std::move(*inspected);
    return not_found();
  }
  ManagerSettings settings = current_settings(manager);
  if (const GameClient* chosen = choose_client(clients, settings.selected_client)) return *chosen;
  return not_found();
}

Result<GameClient> resolve_supported_client(const Manager& manager, const std::optional<fs::path>& path) {
  auto client = resolve_client(manager, path);
  if (!client) return client;
  if (client->problem) {
    return std::unexpected(new_coded_error(
        ErrorCode::ClientUnsupported,
        fmt::format("{} is not supported: {}", display_path(client->path), problem_debug_name(*client->problem))));
  }
  return client;
}

ClientList build_client_list(const Manager& manager) {
  ClientList list;
  list.clients = discover_clients(manager);
  ManagerSettings settings = current_settings(manager);
  if (const GameClient* chosen = choose_client(list.clients, settings.selected_client)) list.selected = chosen->path;
  return list;
}

OrderedJson serialize_client_list(const ClientList& list) {
  OrderedJson out = OrderedJson::object();
  OrderedJson clients = OrderedJson::array();
  for (const auto& c : list.clients) clients.push_back(serialize_game_client(c));
  out["clients"] = std::move(clients);
  out["selected"] = list.selected ? OrderedJson(list.selected->native()) : OrderedJson(nullptr);
  return out;
}

}  // namespace velkaro

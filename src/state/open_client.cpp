/*
 * Finds the client a command means and opens its state. Every opening function goes through
 * resolve_client, which looks among the discovered clients first and treats a given path and the
 * selected client as separate cases. The supported variants add a check for the client's problem;
 * open_client_state skips that check and puts the context together itself.
 */
#include "state/open_client.h"

#include <fmt/format.h>

#include "catalog/catalog_store.h"
#include "clients/discovery.h"
#include "clients/path_key.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

std::vector<GameClient> discover_clients(const Manager& manager) {
  return discover_clients(default_launcher_location(), current_settings(manager).manual_clients);
}

Result<GameClient> resolve_client(const Manager& manager, const std::optional<fs::path>& path) {
  auto not_found = [] {
    return std::unexpected(new_coded_error(ErrorCode::ClientNotFound, "no game client found"));
  };
  std::vector<GameClient> clients = discover_clients(manager);
  if (path) {
    for (auto& c : clients) {
      // A discovered client wins over a fresh inspection, so it keeps the details discovery gave
      // it instead of being marked Manual.
      if (same_path(c.path, *path)) return std::move(c);
    }
    // A folder that discovery did not list is still accepted when inspection succeeds; its own
    // error is replaced by ClientNotFound.
    if (auto inspected = inspect_client(*path, ClientSource::Manual)) return std::move(*inspected);
    return not_found();
  }
  ManagerSettings settings = current_settings(manager);
  // `chosen` is a pointer from a choice among the local list, so the client is copied out before
  // that list goes away.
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
  // With no client to choose, `selected` keeps its initial value.
  if (const GameClient* chosen = choose_client(list.clients, settings.selected_client)) list.selected = chosen->path;
  return list;
}

Result<ClientContext> open_context(const Manager& manager, const std::optional<fs::path>& client_path) {
  auto client = resolve_client(manager, client_path);
  if (!client) return std::unexpected(client.error());
  return load_client_context(manager.state_root, std::move(*client));
}

Result<ClientContext> open_supported_context(const Manager& manager, const std::optional<fs::path>& client_path) {
  auto client = resolve_supported_client(manager, client_path);
  if (!client) return std::unexpected(client.error());
  return load_client_context(manager.state_root, std::move(*client));
}

Result<ClientContext> open_client_state(const Manager& manager, const std::optional<fs::path>& client_path) {
  auto client = resolve_client(manager, client_path);
  if (!client) return std::unexpected(client.error());
  // Worked out before the client is moved into the context below, since it needs the client's
  // path.
  fs::path state_dir = client_state_dir(manager.state_root, client->path);
  auto catalog = std::make_shared<const Catalog>(catalog_or_default(load_cached_catalog(manager.state_root)));
  return ClientContext{std::move(*client), std::move(state_dir), std::move(catalog)};
}

}  // namespace velkaro

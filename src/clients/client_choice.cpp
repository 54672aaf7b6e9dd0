/*
 * Picks one client out of a list by falling back through three rules, and turns a client list into
 * JSON.
 */
#include "clients/client_choice.h"

#include <fmt/format.h>

#include "clients/discovery.h"
#include "clients/path_key.h"

namespace velkaro {
namespace fs = std::filesystem;

const GameClient* choose_client(const std::vector<GameClient>& clients, const std::optional<fs::path>& selected) {
  // An explicit selection wins even when that client has a problem; a path that is not in the list
  // falls through to the rules below.
  if (selected) {
    for (const auto& c : clients) {
      if (same_path(c.path, *selected)) return &c;
    }
  }
  for (const auto& c : clients) {
    if (c.preferred && !c.problem) return &c;
  }
  // Null is left for an empty list or one where every client has a problem.
  for (const auto& c : clients) {
    if (!c.problem) return &c;
  }
  return nullptr;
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

// scan_cache and clear_cache.
#include "clients/client_choice.h"
#include "clients/discovery.h"
#include "clients/game_cache.h"
#include "clients/running_game.h"
#include "commands/dispatcher.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

void register_cache_commands(CommandTable& table) {
  // Takes neither the operation lock nor the check for a running game; clear_cache below needs
  // both before it goes ahead.
  table.add({"scan_cache", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto client = resolve_supported_client(manager, args.optional_path("clientPath"));
               if (!client) return std::unexpected(client.error());
               return serialize_cache_scan(cache_targets(profiles_root(manager.roaming_root, *client), *client));
             }});

  table.add({"clear_cache", {{"clientPath", ArgType::OptionalText}, {"ids", ArgType::TextList}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // The guard lives until the body returns, so choosing the client, the checks and
               // the clearing all happen under one lock.
               auto guard = lock_operation(manager);
               if (!guard) return std::unexpected(guard.error());
               auto client = resolve_supported_client(manager, args.optional_path("clientPath"));
               if (!client) return std::unexpected(client.error());
               // The caches are shared by every client: none of them may be running.
               for (const auto& other : discover_clients(manager)) {
                 // The first client with a running game ends the command before anything is
                 // cleared, and so does a process list that cannot be taken.
                 if (auto idle = ensure_game_not_running(other.path); !idle) return std::unexpected(idle.error());
               }
               // The chosen client is checked as well, so the refusal does not depend on discovery
               // having listed it.
               if (auto idle = ensure_game_not_running(client->path); !idle) return std::unexpected(idle.error());
               // The targets are worked out afresh here, after the checks; the caller sends ids,
               // not the paths to clear.
               CacheScan scan = cache_targets(profiles_root(manager.roaming_root, *client), *client);
               return serialize_cache_clear_result(clear_cache_targets(scan, args.texts("ids")));
             }});
}

}  // namespace velkaro

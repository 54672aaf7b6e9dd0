// get_settings and update_settings.
#include "commands/dispatcher.h"
#include "log/log.h"

namespace velkaro {

void register_settings_commands(CommandTable& table) {
  table.add({"get_settings", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               return settings_to_json(current_settings(manager));
             }});

  ArgSpec settings_arg{"settings", ArgType::Value, [](const Json& value) -> std::optional<std::string> {
                         auto read = settings_from_json(value);
                         if (!read) return read.error();
                         return std::nullopt;
                       }};
  table.add({"update_settings", {settings_arg}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               ManagerSettings wanted = *settings_from_json(args.value("settings"));
               auto stored = write_settings(manager, [&](const ManagerSettings&) { return wanted; });
               if (!stored) return std::unexpected(stored.error());
               // The registration follows only an answered question; the settings stay saved
               // even when it fails.
               if (stored->autostart_asked) {
                 if (auto synced = sync_autostart(manager, stored->autostart); !synced) {
                   return std::unexpected(synced.error());
                 }
               }
               return settings_to_json(*stored);
             }});
}

}  // namespace velkaro

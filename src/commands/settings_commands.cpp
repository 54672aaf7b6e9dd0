// get_settings and update_settings.
#include <fmt/format.h>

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
               // The registration follows only an answered question, and comes first: settings
               // it refused are not saved, or the next start would read a choice that never took.
               std::optional<bool> registered;
               if (wanted.autostart_asked) {
                 if (auto before = manager.autostart.is_enabled()) registered = *before;
                 if (auto synced = sync_autostart(manager, wanted.autostart); !synced) {
                   return std::unexpected(synced.error());
                 }
               }
               auto stored = write_settings(manager, [&](const ManagerSettings&) { return wanted; });
               if (!stored) {
                 // Unsaved, the registration goes back to what it was.
                 if (registered && *registered != wanted.autostart) {
                   if (auto back = sync_autostart(manager, *registered); !back) {
                     log_warn(log_target::kLib, fmt::format("autostart: {}", back.error().text()));
                   }
                 }
                 return std::unexpected(stored.error());
               }
               return settings_to_json(*stored);
             }});
}

}  // namespace velkaro

// set_component_enabled and read_installer_profile.
#include "commands/dispatcher.h"
#include "components/toggle_command.h"
#include "components/installer_profile.h"

namespace velkaro {
namespace fs = std::filesystem;

void register_component_commands(CommandTable& table) {
  // "componentId" names no type and takes the default of ArgSpec; args.text() below reads it as a
  // string.
  table.add({"set_component_enabled",
             {{"clientPath", ArgType::OptionalText}, {"componentId"}, {"enabled", ArgType::Boolean}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto text = args.optional_text("clientPath");
               // An absent or null "clientPath" becomes nullopt, while an empty string stays a
               // path.
               return set_component_enabled(manager, text ? std::optional<fs::path>(*text) : std::nullopt,
                                            args.text("componentId"), args.boolean("enabled"));
             }});

  // The manager is not used: the body works from the given path alone and answers with the names
  // it read.
  table.add({"read_installer_profile", {{"path"}}, [](Manager&, const Args& args) -> Result<OrderedJson> {
               auto names = read_installer_profile(fs::path(args.text("path")));
               if (!names) return std::unexpected(names.error());
               return OrderedJson(*names);
             }});
}

}  // namespace velkaro

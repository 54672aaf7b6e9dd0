// get_installation.
#include "commands/dispatcher.h"
#include "install/installation_view.h"
#include "state/client_state.h"

namespace velkaro {
namespace fs = std::filesystem;

void register_install_commands(CommandTable& table) {
  table.add({"get_installation", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto text = args.optional_text("clientPath");
               auto context = open_context(manager, text ? std::optional<fs::path>(*text) : std::nullopt);
               if (!context) return std::unexpected(context.error());
               auto view = build_installation_view(*context);
               if (!view) return std::unexpected(view.error());
               return serialize_installation(*view);
             }});
}

}  // namespace velkaro

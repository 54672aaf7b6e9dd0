// get_installation, prepare_install and install_modpack.
#include "clients/client_state.h"
#include "commands/dispatcher.h"
#include "components/installation_view.h"
#include "install/install_plan.h"
#include "install/install_request.h"
#include "install/install_transaction.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

void register_install_commands(CommandTable& table) {
  table.add({"get_installation", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // An absent or null clientPath arrives as no path at all, so choosing a client in
               // that case is left to open_context.
               auto context = open_context(manager, args.optional_path("clientPath"));
               if (!context) return std::unexpected(context.error());
               auto view = build_installation_view(*context);
               if (!view) return std::unexpected(view.error());
               return serialize_installation(*view);
             }});

  table.add({"prepare_install", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               return prepare_install(manager, args.optional_path("clientPath"));
             }});

  // The reader's message becomes the argument check's error, so a request that cannot be converted
  // is turned away before the body starts. The converted value is dropped here, since a check
  // hands back only a text or nothing.
  ArgSpec request_arg{"request", ArgType::Value, [](const Json& value) -> std::optional<std::string> {
                        auto read = read_install_request(value);
                        if (!read) return read.error();
                        return std::nullopt;
                      }};
  table.add({"install_modpack", {request_arg}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // Dereferenced without a test because the spec's check has already run the same
               // reader on the same value. Keep the two readers identical: a stricter one here
               // could fail where the check passed, and the dereference would then have no value.
               return install_modpack(manager, *read_install_request(args.value("request")));
             }});
}

}  // namespace velkaro

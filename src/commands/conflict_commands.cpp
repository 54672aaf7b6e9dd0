// get_conflicts and restore_missing.
#include "clients/client_state.h"
#include "commands/dispatcher.h"
#include "conflicts/conflict_report.h"
#include "conflicts/restore_missing.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

void register_conflict_commands(CommandTable& table) {
  // Opening the context and scanning the packages can each fail, and each passes its own error on;
  // what the scan finds travels in the report.
  table.add({"get_conflicts", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto context = open_context(manager, args.optional_path("clientPath"));
               if (!context) return std::unexpected(context.error());
               auto report = scan_packages(*context);
               if (!report) return std::unexpected(report.error());
               return serialize_conflict_report(*report);
             }});

  // The lambda opens no context itself and leaves that to the function it calls. The answer has
  // the same form as that of get_conflicts, so a caller can read both alike.
  table.add({"restore_missing", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto report = restore_missing(manager, args.optional_path("clientPath"));
               if (!report) return std::unexpected(report.error());
               return serialize_conflict_report(*report);
             }});
}

}  // namespace velkaro

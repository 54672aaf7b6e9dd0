// get_conflicts and restore_missing.
#include "commands/dispatcher.h"
#include "conflicts/conflict_report.h"
#include "conflicts/restore_missing.h"
#include "state/client_state.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> client_path_arg(const Args& args) {
  auto text = args.optional_text("clientPath");
  if (!text) return std::nullopt;
  return fs::path(*text);
}

}  // namespace

void register_conflict_commands(CommandTable& table) {
  table.add({"get_conflicts", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto context = open_context(manager, client_path_arg(args));
               if (!context) return std::unexpected(context.error());
               auto report = scan_packages(*context);
               if (!report) return std::unexpected(report.error());
               return serialize_conflict_report(*report);
             }});

  table.add({"restore_missing", {{"clientPath", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto report = restore_missing(manager, client_path_arg(args));
               if (!report) return std::unexpected(report.error());
               return serialize_conflict_report(*report);
             }});
}

}  // namespace velkaro

// app_info, reveal_path and collect_logs.
#include "commands/app_commands.h"

#include "commands/dispatcher.h"
#include "diagnostics/log_archive.h"
#include "platform/folder_opener.h"
#include "platform/folders.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

// Puts together values that are at hand and has no failing step, so it returns plain JSON; the
// lambda in the table wraps it in a Result. native() gives the path text as it is, without quotes.
OrderedJson app_info(const Manager& manager) {
  OrderedJson out = OrderedJson::object();
  out["version"] = kVersion;
  out["stateRoot"] = manager.state_root.native();
  out["roamingRoot"] = manager.roaming_root.native();
  out["logsDir"] = logs_dir(manager.state_root).native();
  out["apiUrl"] = api_base_url();
  return out;
}

void register_app_commands(CommandTable& table) {
  table.add({"app_info", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> { return app_info(manager); }});

  // check_args has made sure that "path" is present and a string before this body runs. Success
  // has nothing to tell and answers null.
  table.add({"reveal_path", {{"path", ArgType::Text}}, [](Manager&, const Args& args) -> Result<OrderedJson> {
               if (auto shown = reveal_path(args.text("path")); !shown) return std::unexpected(shown.error());
               return OrderedJson(nullptr);
             }});

  // The answer is the path that collect_logs returns, as a JSON string.
  table.add({"collect_logs", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               auto path = collect_logs(manager);
               if (!path) return std::unexpected(path.error());
               return OrderedJson(path->native());
             }});
}

}  // namespace velkaro

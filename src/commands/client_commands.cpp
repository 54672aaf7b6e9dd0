// list_clients, add_client and select_client.
#include <fmt/format.h>

#include "clients/client_choice.h"
#include "clients/path_key.h"
#include "commands/dispatcher.h"
#include "state/open_client.h"

namespace velkaro {
namespace fs = std::filesystem;

void register_client_commands(CommandTable& table) {
  table.add({"list_clients", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               return serialize_client_list(build_client_list(manager));
             }});

  // The folder is inspected before the settings are touched, so a path without a client leaves
  // them as they were.
  table.add({"add_client", {{"path", ArgType::Text}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               fs::path path = args.text("path");
               if (!inspect_client(path, ClientSource::Manual)) {
                 return std::unexpected(new_coded_error(ErrorCode::ClientNotFound,
                                                        fmt::format("no game client in {}", display_path(path))));
               }
               // The new settings start as a copy of the current ones handed in, so every field
               // not set here carries over.
               auto stored = write_settings(manager, [&](const ManagerSettings& current) {
                 ManagerSettings next = current;
                 bool listed = false;
                 // Compared by path key, not by text: with "/games/a" in the list, adding
                 // "/games/a/" makes no second entry. The path still becomes the selected one, in
                 // the spelling given now.
                 for (const auto& p : next.manual_clients) listed = listed || same_path(p, path);
                 if (!listed) next.manual_clients.push_back(path);
                 next.selected_client = path;
                 return next;
               });
               if (!stored) return std::unexpected(stored.error());
               return serialize_client_list(build_client_list(manager));
             }});

  // Unlike add_client this neither inspects the folder nor adds it to the manual clients; only the
  // selection changes.
  table.add({"select_client", {{"path", ArgType::Text}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               fs::path path = args.text("path");
               // Any text is stored; the list's "selected" falls back when it names no client.
               auto stored = write_settings(manager, [&](const ManagerSettings& current) {
                 ManagerSettings next = current;
                 next.selected_client = path;
                 return next;
               });
               if (!stored) return std::unexpected(stored.error());
               // Built after the write, so the answer already reflects the new selection.
               return serialize_client_list(build_client_list(manager));
             }});
}

}  // namespace velkaro

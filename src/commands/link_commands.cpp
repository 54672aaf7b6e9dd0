// take_deep_link: the page fetches the pending application link.
#include "commands/dispatcher.h"

namespace velkaro {

void register_link_commands(CommandTable& table) {
  table.add({"take_deep_link", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               auto link = take_pending_deep_link(manager);
               if (!link) return OrderedJson(nullptr);
               return deep_link_to_json(*link);
             }});
}

}  // namespace velkaro

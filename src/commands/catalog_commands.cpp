// get_catalog: the cached catalog in its page form, or null.
#include "catalog/catalog_json.h"
#include "catalog/catalog_store.h"
#include "commands/dispatcher.h"

namespace velkaro {

void register_catalog_commands(CommandTable& table) {
  table.add({"get_catalog", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               auto catalog = load_cached_catalog(manager.state_root);
               if (!catalog) return OrderedJson(nullptr);
               return serialize_catalog(*catalog);
             }});
}

}  // namespace velkaro

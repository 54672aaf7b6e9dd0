// The seven profile commands. The five that change something take the operation lock,
// resolve the client, take its lock and refuse while the game runs from it, in that
// order, before their own work; every one of them answers the store as read back from
// disk (a changing one as it wrote it, when that read fails).
#include <sys/file.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "platform/folder_lock.h"
#include "profiles/profile_code.h"
#include "profiles/profile_settings.h"
#include "profiles/profile_store.h"
#include "state/client_change.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using profiles::ProfileFiles;
using profiles::ProfileStore;


// The roaming copies are every client's: another process may be changing them.
Result<CopiesLock> lock_roaming_copies(Manager& manager, const ProfileFiles& files) {
  if (auto held = hold_roaming_folders(manager, RoamingMake::Root); !held) return std::unexpected(held.error());
  return lock_copies(files.copy_folder, manager.operation_lock_timeout);
}

Result<OrderedJson> list_of(const ProfileFiles& files) {
  auto store = profiles::load_profile_store(files);
  if (!store) return std::unexpected(store.error());
  return profiles::profile_list(*store);
}

// The work, on the change's record, answers the store as it wrote it.
Result<OrderedJson> changing(Manager& manager, const Args& args,
                             const std::function<Result<ProfileStore>(const ProfileFiles&, recovery::WorkRecord&)>& work) {
  auto change = ClientChange::begin(manager, args.optional_path("clientPath"), ChangeStart::settings_changed());
  if (!change) return std::unexpected(change.error());
  ProfileFiles files = profiles::profile_files_of(manager, change->client());
  auto settings = profiles::hold_settings_folder(files);
  if (!settings) return std::unexpected(settings.error());
  // Held until the store is read back, so that what another client saves meanwhile
  // is neither read half way nor written over.
  auto copies = lock_roaming_copies(manager, files);
  if (!copies) return std::unexpected(copies.error());
  // The roaming copies of a killed activation, before any of them is read.
  if (auto settled = settle_roaming_activation(files.copy_folder); !settled) {
    return std::unexpected(settled.error());
  }
  auto written = work(files, change->record());
  // An activation has swapped a new folder in for the one held: the read back holds the
  // folder that stands now.
  settings->reset();
  if (!written) return std::unexpected(written.error());
  // The change stands: a store that cannot be read back now is answered as it was written.
  settings = profiles::hold_settings_folder(files);
  auto listed = settings ? list_of(files) : Result<OrderedJson>(std::unexpected(settings.error()));
  if (listed) return listed;
  log_warn(log_target::kDurable, fmt::format("reading the profiles back: {}", listed.error().text()));
  return profiles::profile_list(*written);
}

// Loads the store, changes it and writes it back.
Result<ProfileStore> change_store(const ProfileFiles& files, const std::function<Status(ProfileStore&)>& change) {
  auto store = profiles::load_profile_store(files);
  if (!store) return std::unexpected(store.error());
  const ProfileStore before = *store;
  if (auto changed = change(*store); !changed) return std::unexpected(changed.error());
  // A change that changed nothing writes nothing.
  if (*store == before) return store;
  if (auto saved = profiles::save_profile_store(files, *store); !saved) return std::unexpected(saved.error());
  return store;
}

}  // namespace

void register_profile_commands(CommandTable& table) {
  const ArgSpec client{"clientPath", ArgType::OptionalText};

  table.add({"list_profiles", {client}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto files = profiles::open_profile_files(manager, args.optional_path("clientPath"));
               if (!files) return std::unexpected(files.error());
               // A load heals the older copy, the client's through its folder's handle.
               auto settings = profiles::hold_settings_folder(*files);
               if (!settings) return std::unexpected(settings.error());
               // The roaming one too.
               auto copies = lock_roaming_copies(manager, *files);
               if (!copies) return std::unexpected(copies.error());
               return list_of(*files);
             }});

  table.add({"save_profile", {client, {"name"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string name = args.text("name");
               return changing(manager, args, [&](const ProfileFiles& files, recovery::WorkRecord&) {
                 return profiles::save_current_settings(files, name);
               });
             }});

  table.add({"activate_profile", {client, {"id"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string id = args.text("id");
               return changing(manager, args, [&](const ProfileFiles& files, recovery::WorkRecord& record) {
                 return profiles::apply_profile(files, id, record);
               });
             }});

  table.add({"rename_profile", {client, {"id"}, {"name"}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string id = args.text("id");
               std::string name = args.text("name");
               return changing(manager, args, [&](const ProfileFiles& files, recovery::WorkRecord&) -> Result<ProfileStore> {
                 // A blank name is refused before the id is looked up.
                 auto normalized = profiles::normalize_profile_name(name);
                 if (!normalized) return std::unexpected(normalized.error());
                 return change_store(files, [&](ProfileStore& store) -> Status {
                   auto profile = profiles::find_profile(store, id);
                   if (!profile) return std::unexpected(profile.error());
                   (*profile)->name = std::move(*normalized);
                   (*profile)->updated = fsx::now_unix_seconds();
                   return {};
                 });
               });
             }});

  table.add({"delete_profile", {client, {"id"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string id = args.text("id");
               return changing(manager, args, [&](const ProfileFiles& files, recovery::WorkRecord&) {
                 return change_store(files, [&](ProfileStore& store) -> Status {
                   if (auto profile = profiles::find_profile(store, id); !profile) {
                     return std::unexpected(profile.error());
                   }
                   std::erase_if(store.profiles, [&](const profiles::Profile& p) { return p.id == id; });
                   if (store.active == id) store.active.reset();
                   return {};
                 });
               });
             }});

  table.add({"import_profile", {client, {"code"}, {"name", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string code = args.text("code");
               std::optional<std::string> given = args.optional_text("name");
               return changing(manager, args, [&](const ProfileFiles& files, recovery::WorkRecord&) -> Result<ProfileStore> {
                 // A bad code is answered before profiles.json is read.
                 auto payload = profiles::decode_profile_code(code);
                 if (!payload) return std::unexpected(payload.error());
                 // The given name goes on untrimmed: add_profile normalizes it.
                 std::string name = given && !is_blank(*given) ? *given : payload->name;
                 return change_store(files, [&](ProfileStore& store) -> Status {
                   // The same profile again adds nothing, also into a full store.
                   if (profiles::holds_profile(store, name, payload->data)) return {};
                   auto added = profiles::add_profile(store, name, std::move(payload->data), false);
                   if (!added) return std::unexpected(added.error());
                   return {};
                 });
               });
             }});

  table.add({"export_profile", {client, {"id"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto files = profiles::open_profile_files(manager, args.optional_path("clientPath"));
               if (!files) return std::unexpected(files.error());
               // The load heals as list_profiles's does.
               auto settings = profiles::hold_settings_folder(*files);
               if (!settings) return std::unexpected(settings.error());
               auto copies = lock_roaming_copies(manager, *files);
               if (!copies) return std::unexpected(copies.error());
               auto store = profiles::load_profile_store(*files);
               if (!store) return std::unexpected(store.error());
               auto profile = profiles::find_profile(*store, args.text("id"));
               if (!profile) return std::unexpected(profile.error());
               auto code = profiles::encode_profile_code((*profile)->name, (*profile)->data);
               if (!code) return std::unexpected(code.error());
               return OrderedJson(*code);
             }});
}

}  // namespace velkaro

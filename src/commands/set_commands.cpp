// The set commands: listing, saving, renaming, duplicating, deleting, importing and
// exporting the user's component sets. The six that change the library hold the
// operation lock from before sets.json is read until its new view is read back.
#include <functional>

#include "commands/dispatcher.h"
#include "fsx/fsx.h"
#include "sets/set_code.h"
#include "sets/set_file_lock.h"
#include "sets/set_files.h"
#include "sets/set_library.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

using sets::SetsFile;

// Reads the library anew on each call and takes no lock itself. The changing commands therefore
// call it while their own locks are still held, so the list they answer is the one they just
// wrote.
OrderedJson set_list_of(const Manager& manager) {
  return sets::serialize_set_list(sets::list_sets_view(manager.roaming_root));
}

// The lock of the library's folder, once the roaming folders are held.
Result<sets::SetsFolderLock> lock_library(Manager& manager, const std::filesystem::path& path) {
  // The folders come before the lock: when they cannot be held, the error goes back and
  // lock_sets_folder is never tried.
  if (auto held = hold_roaming_folders(manager, RoamingMake::ManagerFolder); !held) {
    return std::unexpected(held.error());
  }
  return sets::lock_sets_folder(path, manager.operation_lock_timeout);
}

// Loads the library for a change, applies it and writes the result; the answer is the
// library as read back from disk. The caller holds the operation lock; the folder lock
// keeps out a change of another process on the same roaming root.
Result<OrderedJson> change_library(Manager& manager, const std::function<Status(SetsFile&)>& change) {
  const auto path = sets::sets_path(manager.roaming_root);
  // The lock is a local that lives until the function returns, so loading, changing, writing and
  // the final read back all happen under it. Taking it after the load would let another process
  // save in between, and this write would then undo that save.
  auto folder_lock = lock_library(manager, path);
  if (!folder_lock) return std::unexpected(folder_lock.error());
  auto library = sets::load_sets_for_update(path);
  if (!library) return std::unexpected(library.error());
  // The change works on the copy in memory. A refused one returns before the write below, so
  // whatever it had already altered is simply dropped.
  if (auto changed = change(*library); !changed) return std::unexpected(changed.error());
  // The whole text is built before the file is written, so a library that cannot be serialized
  // leaves the write undone. There is no comparison with the loaded state: a change that succeeds
  // without altering anything is still written.
  auto text = sets::write_sets_json(*library);
  if (!text) return std::unexpected(text.error());
  if (auto written = fsx::write_file_atomic(path, *text); !written) return std::unexpected(written.error());
  return set_list_of(manager);
}

// The guard outlives the call in the return statement, so it covers all of change_library. The
// callback runs before this returns, which is why the commands may capture their local strings by
// reference.
Result<OrderedJson> locked_change(Manager& manager, const std::function<Status(SetsFile&)>& change) {
  auto guard = lock_operation(manager);
  if (!guard) return std::unexpected(guard.error());
  return change_library(manager, change);
}

// Reduces add_set's result to the Status that a change callback answers: the new set is dropped,
// an error is passed on.
Status added(const Result<sets::ComponentSet>& set) {
  if (!set) return std::unexpected(set.error());
  return {};
}

Result<OrderedJson> export_set_file(Manager& manager, const std::string& id, const std::filesystem::path& path) {
  SetsFile library = sets::load_sets_or_default(sets::sets_path(manager.roaming_root));
  // The result refers to an element of library, so library has to stay alive and unchanged until
  // the set has been written out.
  auto set = sets::find_set(library.sets, id);
  if (!set) return std::unexpected(set.error());
  auto text = sets::write_set_file(**set);
  if (!text) return std::unexpected(text.error());
  if (auto written = fsx::write_file_atomic(sets::ensure_extension(path, "dvset"), *text); !written) {
    return std::unexpected(written.error());
  }
  // An export leaves the library as it was, so success is answered with null instead of a new
  // list.
  return OrderedJson(nullptr);
}

Result<OrderedJson> export_sets_library(Manager& manager, const std::filesystem::path& path) {
  auto target = sets::ensure_extension(path, "json");
  SetsFile library = sets::load_sets_or_default(sets::sets_path(manager.roaming_root));
  auto text = sets::write_library_file(library);
  if (!text) return std::unexpected(text.error());
  if (auto written = fsx::write_file_atomic(target, *text); !written) return std::unexpected(written.error());
  return OrderedJson(nullptr);
}

Result<OrderedJson> preview_set_file(Manager& manager, const std::filesystem::path& file) {
  // The chosen file is read first, so one that cannot be imported is answered before the library
  // is looked at.
  auto imported = sets::read_import_file(file);
  if (!imported) return std::unexpected(imported.error());
  // The library the import would start from: a sets.json it cannot read refuses both alike.
  auto current = sets::peek_sets_for_update(sets::sets_path(manager.roaming_root));
  if (!current) return std::unexpected(current.error());
  // The merge consumes the loaded copy and gives back the resulting library, which lives only in
  // memory here.
  auto library = sets::take_import(std::move(*current), *imported);
  if (!library) return std::unexpected(library.error());
  // Uses the same serializer as list_sets, so the page gets the merged library in the form it
  // already knows, with "incoming" added beside it.
  OrderedJson answer = sets::serialize_set_list({sets::kMaxSets, library->sets});
  OrderedJson incoming = nullptr;
  // An empty library file still gives an empty array, which keeps it apart from the null of a
  // single set.
  if (imported->library) {
    incoming = OrderedJson::array();
    for (const sets::ComponentSet& set : imported->library->sets) incoming.push_back(sets::set_to_json(set));
  }
  answer["incoming"] = std::move(incoming);
  return answer;
}

}  // namespace

void register_set_commands(CommandTable& table) {
  table.add({"list_sets", {}, [](Manager& manager, const Args&) -> Result<OrderedJson> {
               return set_list_of(manager);
             }});

  table.add({"save_set", {{"name"}, {"components", ArgType::TextList}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string name = args.text("name");
               std::vector<std::string> components = args.texts("components");
               return locked_change(manager, [&](SetsFile& library) {
                 return added(sets::add_set(library, name, components));
               });
             }});

  table.add({"rename_set", {{"id"}, {"name"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string id = args.text("id");
               std::string name = args.text("name");
               return locked_change(manager, [&](SetsFile& library) -> Status {
                 // A blank name is refused before the id is looked up.
                 auto normalized = sets::normalize_set_name(name);
                 if (!normalized) return std::unexpected(normalized.error());
                 // The found set is an element of library.sets itself, so the assignments below
                 // change the library that change_library then writes.
                 auto set = sets::find_set(library.sets, id);
                 if (!set) return std::unexpected(set.error());
                 (*set)->name = std::move(*normalized);
                 (*set)->updated = fsx::now_unix_seconds();
                 return {};
               });
             }});

  table.add({"duplicate_set", {{"id"}, {"name"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string id = args.text("id");
               std::string name = args.text("name");
               return locked_change(manager, [&](SetsFile& library) -> Status {
                 auto source = sets::find_set(library.sets, id);
                 if (!source) return std::unexpected(source.error());
                 // Copied before add_set grows library.sets, because growing may move the elements
                 // and leave source pointing at nothing valid.
                 std::vector<std::string> components = (*source)->components;
                 return added(sets::add_set(library, name, components));
               });
             }});

  table.add({"delete_set", {{"id"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               std::string id = args.text("id");
               return locked_change(manager, [&](SetsFile& library) -> Status {
                 // An unknown id has to stop here: the erase below would quietly remove nothing,
                 // and a tombstone would still be recorded for a set that never existed.
                 if (auto set = sets::find_set(library.sets, id); !set) return std::unexpected(set.error());
                 std::erase_if(library.sets, [&](const sets::ComponentSet& s) { return s.id == id; });
                 // An older tombstone of the same id goes first, so the id ends up with one entry,
                 // carrying the new time, at the end of the list.
                 std::erase_if(library.deleted, [&](const sets::Tombstone& t) { return t.id == id; });
                 library.deleted.push_back({id, fsx::now_unix_seconds()});
                 // Trims from the front, where the entries added earliest stand. With a limit of 3
                 // and 4 entries, end - 3 is begin + 1, so just the first is erased. The size test
                 // is needed as well: with fewer entries than the limit, the subtraction would
                 // reach before the beginning.
                 if (library.deleted.size() > sets::kMaxTombstones) {
                   library.deleted.erase(library.deleted.begin(),
                                         library.deleted.end() - static_cast<std::ptrdiff_t>(sets::kMaxTombstones));
                 }
                 return {};
               });
             }});

  table.add({"import_set", {{"code"}, {"name", ArgType::OptionalText}},
             [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // Takes the operation lock itself instead of using locked_change, because the code
               // is decoded between this lock and the load of the library.
               auto guard = lock_operation(manager);
               if (!guard) return std::unexpected(guard.error());
               // A bad code is answered before sets.json is touched.
               auto payload = sets::decode_set_code(args.text("code"));
               if (!payload) return std::unexpected(payload.error());
               // A name that is absent, null or blank falls back to the one in the code: "   "
               // gives payload->name, while " Raid " is passed on with its spaces.
               std::optional<std::string> given = args.optional_text("name");
               // The given name goes on untrimmed: add_set normalizes it.
               std::string name = given && !is_blank(*given) ? *given : payload->name;
               return change_library(manager, [&](SetsFile& library) {
                 return sets::add_imported_set(library, name, payload->components);
               });
             }});

  table.add({"import_set_file", {{"path"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto guard = lock_operation(manager);
               if (!guard) return std::unexpected(guard.error());
               const auto path = sets::sets_path(manager.roaming_root);
               // This import is given the path of sets.json and not a loaded library, so
               // change_library does not fit and both locks are taken here. The order is the same
               // as there, operation lock before folder lock, so two changes cannot each wait for
               // the other's lock.
               auto folder_lock = lock_library(manager, path);
               if (!folder_lock) return std::unexpected(folder_lock.error());
               auto imported = sets::import_set_file_into_library(path, args.text("path"));
               if (!imported) return std::unexpected(imported.error());
               return set_list_of(manager);
             }});

  // What import_set_file would make of the library, written nowhere: the page asks before
  // a merge that drops sets of a full library. "incoming" is the file's sets, or null for
  // one set from a code or a set file.
  table.add({"preview_set_file", {{"path"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // Neither lock is taken, so the library can still change between this answer and
               // the import that follows it.
               return preview_set_file(manager, args.text("path"));
             }});

  table.add({"export_set", {{"id"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               SetsFile library = sets::load_sets_or_default(sets::sets_path(manager.roaming_root));
               auto set = sets::find_set(library.sets, args.text("id"));
               if (!set) return std::unexpected(set.error());
               // Only the name and the components go into the code; the set's id and times stay
               // behind.
               return OrderedJson(sets::encode_set_code((*set)->name, (*set)->components));
             }});

  table.add({"export_set_file", {{"id"}, {"path"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               // The target is checked before the library is read, so a refused path is answered
               // even when the id is unknown too.
               auto path = args.output_path("path");
               if (!path) return std::unexpected(path.error());
               return export_set_file(manager, args.text("id"), *path);
             }});

  table.add({"export_sets_library", {{"path"}}, [](Manager& manager, const Args& args) -> Result<OrderedJson> {
               auto path = args.output_path("path");
               if (!path) return std::unexpected(path.error());
               return export_sets_library(manager, *path);
             }});
}

}  // namespace velkaro

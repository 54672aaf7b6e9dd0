/*
 * Turns profiles.json into a ProfileStore and back, and holds the operations on that store in
 * memory. Loading takes a document from the durable layer and sorts its entries into profiles and
 * kept entries; saving rebuilds one document from both. Changes such as add_profile touch only the
 * ProfileStore passed in, so a caller loads, changes and then saves. The size and nesting checks
 * on writing apply to the settings documents that use write_document_text too.
 */
#include "profiles/profile_store.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "fsx/fsx.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "text/names.h"

namespace velkaro::profiles {
namespace {

// The keys read_profile takes apart itself; any other key goes to Profile::extra. A key that gets
// its own field in Profile belongs here too, or its old value would also travel in extra.
constexpr std::string_view kKnownKeys[] = {"id", "name", "created", "updated", "data"};

bool is_known_key(std::string_view key) {
  for (auto known : kKnownKeys) {
    if (key == known) return true;
  }
  return false;
}

// A time: absent or null is not set, any number is one; anything else spoils the entry.
bool read_time(const Json& entry, const char* key, std::optional<double>& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// A settings member of "data": absent is the empty object.
bool read_settings_object(const Json* value, Json& out) {
  if (value == nullptr) return true;
  // A null pointer means the member is missing, but a JSON null is a value that is no object and
  // spoils the entry, unlike a null time.
  if (!value->is_object()) return false;
  out = *value;
  return true;
}

// Keeps the key in a listing with null for an unset time, where store_to_json leaves the key out.
OrderedJson time_or_null(const std::optional<double>& time) { return time ? OrderedJson(*time) : OrderedJson(nullptr); }

}  // namespace

ProfileFiles profile_files_for(const fs::path& client_folder, const fs::path& roaming_root) {
  return {client_folder, modpack_config_dir(client_folder), roaming_root};
}

Result<ProfileFiles> open_profile_files(const Manager& manager, const std::optional<fs::path>& client_path) {
  auto client = resolve_client(manager, client_path);
  if (!client) return std::unexpected(client.error());
  ProfileFiles files = profile_files_of(manager, *client);
  if (auto inside = check_settings_folder(files); !inside) return std::unexpected(inside.error());
  return files;
}

Status check_settings_folder(const ProfileFiles& files) {
  auto folder = fsx::PinnedFolder::open(files.folder, files.client_folder);
  // Only InvalidPath counts here. Any other failure to open, such as a folder that does not exist
  // yet, passes as success, so success does not prove that the folder can be opened.
  if (folder || error_code(folder.error()) != ErrorCode::InvalidPath) return {};
  return std::unexpected(folder.error());
}

// Has three outcomes a caller must tell apart: an error for InvalidPath, a held root when the
// folder opened, and an empty optional for any other failure, in which case nothing is held.
Result<std::optional<fsx::HeldRoot>> hold_settings_folder(const ProfileFiles& files) {
  auto folder = fsx::PinnedFolder::open(files.folder, files.client_folder);
  if (folder) return std::optional<fsx::HeldRoot>(std::in_place, std::move(*folder));
  if (error_code(folder.error()) == ErrorCode::InvalidPath) return std::unexpected(folder.error());
  return std::nullopt;
}

ProfileFiles profile_files_of(const Manager& manager, const GameClient& client) {
  return profile_files_for(client.path, manager.roaming_root);
}

std::optional<ProfileData> read_profile_data(const Json& value) {
  ProfileData data;
  if (value.is_object()) {
    // Gives a pointer into value, or null for a missing key, so both members go through
    // read_settings_object without a copy until they are accepted.
    auto member = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    if (!read_settings_object(member("config"), data.config)) return std::nullopt;
    if (!read_settings_object(member("components"), data.components)) return std::nullopt;
    return data;
  }
  if (value.is_array()) {
    // The position decides the meaning: [] gives two empty objects, [{"a":1}] gives a config and
    // empty components, and an array of three is refused.
    if (value.size() > 2) return std::nullopt;
    if (!read_settings_object(value.size() > 0 ? &value[0] : nullptr, data.config)) return std::nullopt;
    if (!read_settings_object(value.size() > 1 ? &value[1] : nullptr, data.components)) return std::nullopt;
    return data;
  }
  return std::nullopt;
}

std::optional<Profile> read_profile(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  auto name = entry.find("name");
  auto data = entry.find("data");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  // The "data" key must be there, though {} is enough for it.
  if (data == entry.end()) return std::nullopt;
  Profile profile;
  if (!read_time(entry, "created", profile.created) || !read_time(entry, "updated", profile.updated)) {
    return std::nullopt;
  }
  auto settings = read_profile_data(*data);
  if (!settings) return std::nullopt;
  profile.id = id->get<std::string>();
  profile.name = name->get<std::string>();
  profile.data = std::move(*settings);
  // Unknown keys are carried along so that a load and a save do not strip what another writer put
  // in the entry.
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!is_known_key(it.key())) profile.extra[it.key()] = it.value();
  }
  return profile;
}

ProfileStore store_from_json(const Json& document) {
  ProfileStore store;
  if (!document.is_object()) return store;
  if (auto list = document.find("profiles"); list != document.end() && list->is_array()) {
    for (const Json& entry : *list) {
      // The limit counts readable profiles only: 13 readable entries and 1 unreadable one give 12
      // profiles and 1 kept entry.
      if (auto profile = read_profile(entry)) {
        // A readable profile past the limit is dropped; it is gone at the next save.
        if (store.profiles.size() < kMaxProfiles) store.profiles.push_back(std::move(*profile));
      } else {
        store.kept_entries.push_back(entry);
      }
    }
  }
  if (auto active = document.find("active"); active != document.end() && active->is_string()) {
    const std::string& id = active->get_ref<const std::string&>();
    // Has to run after the profiles are collected, since the id is looked up among them. An active
    // id that names a dropped or unreadable entry leaves active unset.
    if (find_profile(store, id)) store.active = id;
  }
  return store;
}

Json store_to_json(const ProfileStore& store) {
  Json list = Json::array();
  for (const Profile& profile : store.profiles) {
    // Starts from the extra keys and sets the known ones over them, so the profile's own fields
    // win if extra holds the same key.
    Json entry = profile.extra.is_object() ? profile.extra : Json::object();
    entry["id"] = profile.id;
    entry["name"] = profile.name;
    // An unset time is left out, so an entry read with "created": null is written without that
    // key.
    if (profile.created) entry["created"] = *profile.created;
    if (profile.updated) entry["updated"] = *profile.updated;
    entry["data"] = Json{{"config", profile.data.config}, {"components", profile.data.components}};
    list.push_back(std::move(entry));
  }
  // Kept entries go after all profiles, so a file holding [unreadable, A] is written back as [A,
  // unreadable].
  for (const Json& kept : store.kept_entries) list.push_back(kept);
  Json document = Json::object();
  document["active"] = store.active ? Json(*store.active) : Json(nullptr);
  document["profiles"] = std::move(list);
  document["version"] = 1;
  return document;
}

Result<std::string> write_profile_store_json(const ProfileStore& store) {
  return write_document_text(store_to_json(store), kProfilesFileName);
}

// Recurses into each item and adds one level for the container itself. For {"a":[1]} the number
// gives 0, the array 1 and the object 2; an empty container skips the loop and gives 1.
std::size_t json_nesting(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, json_nesting(item));
  return deepest + 1;
}

Result<std::string> write_document_text(const Json& document, std::string_view name) {
  // Nesting is checked before the text is made, and the size after it, since indentation counts
  // towards the bytes. A document exactly at either limit passes.
  if (json_nesting(document) > static_cast<std::size_t>(kMaxJsonDepth)) {
    return std::unexpected(AppError::json(fmt::format("{} would nest deeper than {} levels", name, kMaxJsonDepth)));
  }
  auto text = dump_json(document, 2);
  if (!text) return text;
  if (text->size() > fsx::kDocumentReadLimit) {
    return std::unexpected(AppError::io_errno(
        EFBIG, fmt::format("{} would be larger than {} bytes", name, fsx::kDocumentReadLimit)));
  }
  return text;
}

namespace {
// profiles.json as the store writes it: an object with its list of profiles. Other JSON
// in its place is no store, and never wins over a copy that is one.
DurableFile store_file(const ProfileFiles& files) {
  DurableFile file = files.file(kProfilesFileName);
  file.readable = [](const Json& document) {
    auto list = document.is_object() ? document.find("profiles") : document.end();
    return document.is_object() && list != document.end() && list->is_array();
  };
  return file;
}
}  // namespace

Result<ProfileStore> load_profile_store(const ProfileFiles& files) {
  auto document = load_durable(store_file(files));
  if (!document) return std::unexpected(document.error());
  // No document at all is a normal start with an empty store, while a failed load was returned
  // above. Treating that failure as empty would let the next save replace profiles that merely
  // could not be read.
  if (!*document) return ProfileStore{};
  return store_from_json(**document);
}

Status save_profile_store(const ProfileFiles& files, const ProfileStore& store) {
  // The whole text is made before save_durable is called, so a document refused here leaves the
  // files untouched.
  auto text = write_profile_store_json(store);
  if (!text) return std::unexpected(text.error());
  return save_durable(store_file(files), *text);
}

// The pointer leads into store.profiles, so adding a profile may leave it dangling; use it before
// the vector changes.
Result<Profile*> find_profile(ProfileStore& store, std::string_view id) {
  for (Profile& profile : store.profiles) {
    if (profile.id == id) return &profile;
  }
  return std::unexpected(new_coded_error(ErrorCode::ProfileMissing, fmt::format("no profile {}", id)));
}

Result<const Profile*> find_profile(const ProfileStore& store, std::string_view id) {
  // The cast only shares the search: the other overload changes nothing in the store, and the
  // result becomes a pointer to const again.
  auto found = find_profile(const_cast<ProfileStore&>(store), id);
  if (!found) return std::unexpected(found.error());
  return *found;
}

Result<std::string> normalize_profile_name(std::string_view name) {
  std::string normalized = normalize_name_text(name, kMaxProfileNameChars);
  if (normalized.empty()) return std::unexpected(new_coded_error(ErrorCode::ProfileName, "empty profile name"));
  return normalized;
}

const ProfileSources& system_profile_sources() {
  // Built once, at the first call, and kept until the program ends, so the reference may be held.
  static const ProfileSources sources{
      [] { return fsx::now_unix_seconds(); },
      system_random_bytes,
  };
  return sources;
}

Result<Profile> add_profile(ProfileStore& store, std::string_view name, ProfileData data, bool activate,
                            const ProfileSources& sources) {
  if (store.profiles.size() >= kMaxProfiles) {
    return std::unexpected(new_coded_error(ErrorCode::ProfileLimit, fmt::format("at most {} profiles", kMaxProfiles)));
  }
  double now = sources.now();
  std::string id;
  // Here a failed lookup is the wanted result: it means the id is free. The random source must
  // vary its bytes, because one that keeps repeating a taken id would never leave the loop.
  do {
    std::array<unsigned char, 6> bytes{};
    sources.random_bytes(bytes);
    id = hex_id(bytes);
  } while (find_profile(store, id));
  auto normalized = normalize_profile_name(name);
  // The name is checked before the store is touched, so a blank name returns with active and the
  // list unchanged.
  if (!normalized) return std::unexpected(normalized.error());
  Profile profile{std::move(id), std::move(*normalized), now, now, std::move(data), Json::object()};
  // Reads the id from profile, as the local id was moved into it.
  if (activate) store.active = profile.id;
  store.profiles.push_back(profile);
  return profile;
}

bool holds_profile(const ProfileStore& store, std::string_view name, const ProfileData& data) {
  // Normalized in the same way as in add_profile, so a name that was cut or cleaned on saving
  // still matches. A name with nothing left matches no profile. Ids, times and extra keys play no
  // part.
  auto normalized = normalize_profile_name(name);
  if (!normalized) return false;
  return std::ranges::any_of(store.profiles,
                             [&](const Profile& p) { return p.name == *normalized && p.data == data; });
}

// Gives summaries without the settings themselves. Kept entries are not listed, so the file may
// hold more entries than are shown here.
OrderedJson profile_list(const ProfileStore& store) {
  OrderedJson profiles = OrderedJson::array();
  for (const Profile& profile : store.profiles) {
    OrderedJson summary = OrderedJson::object();
    summary["id"] = profile.id;
    summary["name"] = profile.name;
    summary["created"] = time_or_null(profile.created);
    summary["updated"] = time_or_null(profile.updated);
    summary["active"] = store.active.has_value() && *store.active == profile.id;
    profiles.push_back(std::move(summary));
  }
  OrderedJson out = OrderedJson::object();
  out["max"] = kMaxProfiles;
  out["active"] = store.active ? OrderedJson(*store.active) : OrderedJson(nullptr);
  out["profiles"] = std::move(profiles);
  return out;
}

}  // namespace velkaro::profiles

// The profiles of one game client: profiles.json in the mod pack's configuration folder,
// shared with the in-game settings window, with its durable copy in the roaming root. The
// store keeps every entry it cannot read and writes it back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/game_client.h"
#include "durable/durable.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "json/json_io.h"

namespace velkaro {
struct Manager;
}

namespace velkaro::profiles {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxProfiles = 12;
inline constexpr std::size_t kMaxProfileNameChars = 40;
inline constexpr std::string_view kProfilesFileName = "profiles.json";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kComponentsFileName = "components.json";

// What a profile carries: config.json less its private keys, and components.json whole.
// Both are JSON objects.
struct ProfileData {
  Json config = Json::object();
  Json components = Json::object();

  bool operator==(const ProfileData&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::optional<double> created;
  std::optional<double> updated;
  ProfileData data;
  // Every other key of the entry, as the in-game window wrote it.
  Json extra = Json::object();

  bool operator==(const Profile&) const = default;
};

struct ProfileStore {
  std::uint32_t version = 1;
  std::optional<std::string> active;
  std::vector<Profile> profiles;
  // Entries of the "profiles" array that read as no profile, in file order.
  std::vector<Json> kept_entries;

  bool operator==(const ProfileStore&) const = default;
};

// Where a client's profile files lie: its mod pack configuration folder, and the roaming
// root for the copies that every client shares.
struct ProfileFiles {
  fs::path client_folder;
  fs::path folder;
  fs::path copy_folder;

  DurableFile file(std::string_view name) const { return {folder, copy_folder, std::string(name)}; }
};

ProfileFiles profile_files_for(const fs::path& client_folder, const fs::path& roaming_root);
// The client of clientPath (none: the selected one), supported or not; the errors of
// resolve_client.
Result<ProfileFiles> open_profile_files(const Manager& manager, const std::optional<fs::path>& client_path);
// The same for a client resolved already.
ProfileFiles profile_files_of(const Manager& manager, const GameClient& client);
// The settings folder, where it exists, lies inside its client: one that a link leads out
// of the client is refused (InvalidPath), as nothing read or written there is the client's.
Status check_settings_folder(const ProfileFiles& files);
// check_settings_folder, and the folder, where it exists, held by its handle from then on:
// a link swapped in for it or a folder above it later leads no read or write elsewhere.
Result<std::optional<fsx::HeldRoot>> hold_settings_folder(const ProfileFiles& files);

// One entry of "profiles", or none when it is no profile (it is then kept as it is).
std::optional<Profile> read_profile(const Json& entry);
// "data": an object with optional config and components objects, or an array of at most
// two objects [config, components].
std::optional<ProfileData> read_profile_data(const Json& value);
// The store a document gives; anything that is not an object gives the empty store.
ProfileStore store_from_json(const Json& document);
Json store_to_json(const ProfileStore& store);
// The file form: two-space indentation, keys sorted at every level, no final newline.
Result<std::string> write_profile_store_json(const ProfileStore& store);

// Levels of nesting of a value: 0 for a scalar, 1 for an empty or flat object or array.
std::size_t json_nesting(const Json& value);
// A profile's config and components sit this many levels down in profiles.json
// (document, "profiles", the entry, "data").
inline constexpr std::size_t kProfileSettingsLevel = 4;
// The pretty file text of a settings or profiles document. A document that our own reader
// would refuse (nested deeper than it reads, or longer than a document it reads) is refused
// here: it would load as nothing, and the next save would write over what it held.
Result<std::string> write_document_text(const Json& document, std::string_view name);

// Missing or damaged copies give the empty store; a copy that cannot be read is an error.
Result<ProfileStore> load_profile_store(const ProfileFiles& files);
// Both copies with one save time; a failure to write the client's copy is the result.
Status save_profile_store(const ProfileFiles& files, const ProfileStore& store);

// The first profile with exactly this id, else ProfileMissing "no profile {id}".
Result<Profile*> find_profile(ProfileStore& store, std::string_view id);
Result<const Profile*> find_profile(const ProfileStore& store, std::string_view id);
// ProfileName "empty profile name" when nothing is left.
Result<std::string> normalize_profile_name(std::string_view name);

// Where new profiles get their time and id bytes; tests set their own.
struct ProfileSources {
  std::function<double()> now;
  std::function<void(std::span<unsigned char>)> random_bytes;
};
// The system clock and the system's cryptographic random source.
const ProfileSources& system_profile_sources();

// Appends a new profile and returns a copy of it: ProfileLimit "at most 12 profiles" when
// the store is full (before the name is looked at), ProfileName for a blank name.
// Nothing changes on failure.
Result<Profile> add_profile(ProfileStore& store, std::string_view name, ProfileData data, bool activate,
                            const ProfileSources& sources = system_profile_sources());

// Whether the store has a profile of this name (once normalized) with exactly this data.
bool holds_profile(const ProfileStore& store, std::string_view name, const ProfileData& data);

// {"max":12,"active":…,"profiles":[{"id","name","created","updated","active"}…]}
OrderedJson profile_list(const ProfileStore& store);

}  // namespace velkaro::profiles

// Saving the mod pack's current settings of a client as a profile, and applying a profile
// to them: config.json (less its private keys) and components.json in the client's mod
// pack configuration folder, each with its durable copy in the roaming root. The callers
// hold the operation lock and the client's lock and have made sure the game does not run
// from the client.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "error/app_error.h"
#include "json/json_io.h"
#include "profiles/profile_store.h"
#include "recovery/work_record.h"

namespace velkaro::profiles {

// The value when it is an object, else the empty object.
Json object_from_value(const std::optional<Json>& value);
// The config without the keys is_private_config_key names.
Json without_private_keys(Json config);

// The profile's config over the current one: private keys are skipped, and so is a key
// whose current value has another JSON type (numbers are one type); others are set.
Json merge_config(Json current, const Json& profile);
// The profile's components over the current ones: an object over an object sets its
// keys, an object over anything else replaces it whole; a value that is no object is
// skipped.
Json merge_components(Json current, const Json& profile);

// The map as the whole file, pretty-printed with sorted keys, through the durable store.
Status write_config_file(const ProfileFiles& files, std::string_view name, const Json& map);

// What the client's settings files hold now: a missing or damaged file is empty, one that
// cannot be read is an error.
Result<ProfileData> current_settings(const ProfileFiles& files);

// Adds the current settings as a new active profile and writes the store. The store as
// written.
Result<ProfileStore> save_current_settings(const ProfileFiles& files, std::string_view name,
                                           const ProfileSources& sources = system_profile_sources());
// Writes the profile's settings into config.json and components.json, then marks it
// active. A settings file of the client that exists but is not JSON fails with Json, and
// one that cannot be read with its I/O error, before anything is written, so the user's
// file is never replaced by a merge over nothing.
// The documents change together: see write_activation. The store as written.
Result<ProfileStore> apply_profile(const ProfileFiles& files, std::string_view id, recovery::WorkRecord& record);

// The documents into the client's configuration folder with one saved-at stamp, all in one
// folder swap; then their roaming copies under a record (write_roaming_activation). A
// failure up to the swap leaves the folder as it was; one of the roaming copies is logged.
// The swap goes on `record`, the change's (one that records nothing outside a manager),
// and is its commit point.
Status write_activation(const ProfileFiles& files, const ActivationDocuments& documents, double saved_at,
                        recovery::WorkRecord& record);

}  // namespace velkaro::profiles

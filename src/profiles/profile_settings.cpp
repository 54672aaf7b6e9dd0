#include "profiles/profile_settings.h"

#include <cerrno>

#include <fmt/format.h>

#include "durable/durable.h"
#include "fsx/atomic_write.h"
#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "log/log.h"
#include "profiles/private_keys.h"
#include "recovery/folder_swap.h"

namespace velkaro::profiles {
namespace {

// Integers and fractions are one type.
bool same_json_type(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

// The client's own copy of a settings file, when it exists, must read as JSON: the write
// that follows would replace it.
Status ensure_readable(const ProfileFiles& files, std::string_view name) {
  fs::path path = files.folder / name;
  auto bytes = fsx::read_unlinked_file_bytes(path, fsx::kDocumentReadLimit);
  if (!bytes) {
    int code = bytes.error().sys_errno();
    // A link there is no copy of the settings, and the write replaces the link itself.
    if (fsx::is_missing(code) || code == ELOOP) return {};
    if (fsx::is_too_large(bytes.error())) return std::unexpected(AppError::json(bytes.error().text()));
    return std::unexpected(bytes.error());
  }
  StrictJsonOptions options;
  options.reject_duplicate_keys = false;
  auto value = parse_json_strict(skip_utf8_boms(*bytes), options);
  if (!value) {
    return std::unexpected(AppError::json(fmt::format("{}: {}", display_path(path), value.error().text())));
  }
  return {};
}

// A settings file as a key map; an error when a copy of it cannot be read. `heal` rewrites
// the older copy, which a caller that writes both copies next has no need of.
Result<Json> settings_map(const ProfileFiles& files, std::string_view name, bool heal = true) {
  auto value = heal ? load_durable(files.file(name)) : read_durable(files.file(name));
  if (!value) return std::unexpected(value.error());
  return object_from_value(*value);
}

}  // namespace

Json object_from_value(const std::optional<Json>& value) {
  if (value && value->is_object()) return *value;
  return Json::object();
}

Json without_private_keys(Json config) {
  for (auto it = config.begin(); it != config.end();) {
    it = is_private_config_key(it.key()) ? config.erase(it) : std::next(it);
  }
  return config;
}

Json merge_config(Json current, const Json& profile) {
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    if (is_private_config_key(it.key())) continue;
    auto present = current.find(it.key());
    if (present != current.end() && !same_json_type(*present, it.value())) continue;
    current[it.key()] = it.value();
  }
  return current;
}

Json merge_components(Json current, const Json& profile) {
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    if (!it->is_object()) continue;
    auto present = current.find(it.key());
    if (present != current.end() && present->is_object()) {
      for (auto key = it->begin(); key != it->end(); ++key) (*present)[key.key()] = key.value();
    } else {
      current[it.key()] = it.value();
    }
  }
  return current;
}

Status write_config_file(const ProfileFiles& files, std::string_view name, const Json& map) {
  auto text = write_document_text(map, name);
  if (!text) return std::unexpected(text.error());
  return save_durable(files.file(name), *text);
}

Result<ProfileData> current_settings(const ProfileFiles& files) {
  auto config = settings_map(files, kConfigFileName);
  if (!config) return std::unexpected(config.error());
  auto components = settings_map(files, kComponentsFileName);
  if (!components) return std::unexpected(components.error());
  return ProfileData{without_private_keys(std::move(*config)), std::move(*components)};
}

Result<ProfileStore> save_current_settings(const ProfileFiles& files, std::string_view name,
                                           const ProfileSources& sources) {
  // The settings are read before the limit and the name are looked at.
  auto data = current_settings(files);
  if (!data) return std::unexpected(data.error());
  auto store = load_profile_store(files);
  if (!store) return std::unexpected(store.error());
  auto added = add_profile(*store, name, std::move(*data), true, sources);
  if (!added) return std::unexpected(added.error());
  if (auto saved = save_profile_store(files, *store); !saved) return std::unexpected(saved.error());
  return std::move(*store);
}

Result<ProfileStore> apply_profile(const ProfileFiles& files, std::string_view id, recovery::WorkRecord& record) {
  ProfileData wanted;
  {
    auto store = load_profile_store(files);
    if (!store) return std::unexpected(store.error());
    auto profile = find_profile(*store, id);
    if (!profile) return std::unexpected(profile.error());
    wanted = std::move((*profile)->data);
  }
  for (std::string_view name : {kConfigFileName, kComponentsFileName}) {
    if (auto readable = ensure_readable(files, name); !readable) return std::unexpected(readable.error());
  }
  // Both documents are read before anything is written, so an unreadable one changes nothing.
  auto config = settings_map(files, kConfigFileName, false);
  if (!config) return std::unexpected(config.error());
  auto components = settings_map(files, kComponentsFileName, false);
  if (!components) return std::unexpected(components.error());
  Json merged_config = merge_config(std::move(*config), wanted.config);
  Json merged_components = merge_components(std::move(*components), wanted.components);
  auto store = load_profile_store(files);
  if (!store) return std::unexpected(store.error());
  if (auto profile = find_profile(*store, id); !profile) return std::unexpected(profile.error());
  store->active = std::string(id);

  ActivationDocuments documents;
  for (auto [name, text] : {std::pair{kConfigFileName, write_document_text(merged_config, kConfigFileName)},
                            std::pair{kComponentsFileName, write_document_text(merged_components, kComponentsFileName)},
                            std::pair{kProfilesFileName, write_profile_store_json(*store)}}) {
    if (!text) return std::unexpected(text.error());
    documents.emplace_back(std::string(name), std::move(*text));
  }
  if (auto written = write_activation(files, documents, fsx::now_unix_seconds(), record); !written) {
    return std::unexpected(written.error());
  }
  return std::move(*store);
}

Status write_activation(const ProfileFiles& files, const ActivationDocuments& documents, double saved_at,
                        recovery::WorkRecord& record) {
  // The client's documents change together: a copy of the configuration folder with all of
  // them written is swapped in at once. That swap is the activation's commit point.
  auto parent = fsx::PinnedFolder::make(files.folder.parent_path(), files.client_folder);
  if (!parent) return std::unexpected(parent.error());
  auto swapped = recovery::replace_folder_changed(*parent, files.folder.filename().native(), [&](const fsx::PinnedFolder& fresh) -> Status {
    const fs::path held = fsx::descriptor_path(fresh.fd());
    for (const auto& [name, text] : documents) {
      // Rewritten in the copy by the atomic writer: on the record by name first.
      if (auto noted = record.will_stage(fresh, {name, std::string(kSavedAtIndexName)}); !noted) return noted;
      if (auto written = write_durable_file(held, name, text, saved_at); !written) return written;
    }
    return {};
  }, record);
  if (!swapped) return swapped;
  // The roaming copies after it, under a record of all of them: killed part-way, they are
  // written again from the record (settle_roaming_activation) before another client could
  // load a mix of two profiles from them. Until then the client's own copies, newer or of
  // the same save, win over them.
  if (auto copied = write_roaming_activation(files.copy_folder, documents, saved_at); !copied) {
    log_warn(log_target::kDurable, fmt::format("durable copies of the profile: {}", copied.error().text()));
  }
  return {};
}

}  // namespace velkaro::profiles

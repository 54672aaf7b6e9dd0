#include "profiles/profile_settings.h"

#include <cerrno>

#include <fmt/format.h>

#include "durable/durable.h"
#include "fsx/fsx.h"
#include "profiles/private_keys.h"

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
  auto bytes = fsx::read_file_bytes(path, fsx::kDocumentReadLimit);
  if (!bytes) {
    int code = bytes.error().sys_errno();
    if (code == ENOENT || code == ENOTDIR) return {};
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

ProfileData current_settings(const ProfileFiles& files) {
  return {without_private_keys(object_from_value(load_durable(files.file(kConfigFileName)))),
          object_from_value(load_durable(files.file(kComponentsFileName)))};
}

Status save_current_settings(const ProfileFiles& files, std::string_view name, const ProfileSources& sources) {
  // The settings are read before the limit and the name are looked at.
  ProfileData data = current_settings(files);
  ProfileStore store = load_profile_store(files);
  auto added = add_profile(store, name, std::move(data), true, sources);
  if (!added) return std::unexpected(added.error());
  return save_profile_store(files, store);
}

Status apply_profile(const ProfileFiles& files, std::string_view id) {
  ProfileData wanted;
  {
    ProfileStore store = load_profile_store(files);
    auto profile = find_profile(store, id);
    if (!profile) return std::unexpected(profile.error());
    wanted = std::move((*profile)->data);
  }
  for (std::string_view name : {kConfigFileName, kComponentsFileName}) {
    if (auto readable = ensure_readable(files, name); !readable) return readable;
  }
  Json config = merge_config(object_from_value(load_durable(files.file(kConfigFileName))), wanted.config);
  Json components =
      merge_components(object_from_value(load_durable(files.file(kComponentsFileName))), wanted.components);
  if (auto written = write_config_file(files, kConfigFileName, config); !written) return written;
  if (auto written = write_config_file(files, kComponentsFileName, components); !written) return written;

  ProfileStore store = load_profile_store(files);
  if (auto profile = find_profile(store, id); !profile) return std::unexpected(profile.error());
  store.active = std::string(id);
  return save_profile_store(files, store);
}

}  // namespace velkaro::profiles

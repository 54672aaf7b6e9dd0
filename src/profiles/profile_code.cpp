#include "profiles/profile_code.h"

#include "codes/share_code.h"
#include "profiles/private_keys.h"
#include "profiles/profile_settings.h"

namespace velkaro::profiles {
namespace {

// A settings member of the payload's "data": absent or null is the empty object.
bool read_payload_object(Json& data, const char* key, Json& out) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = std::move(*it);
  return true;
}

}  // namespace

AppError not_a_profile_code_error() {
  return new_coded_error(ErrorCode::ProfileCode, "not a Durnevaro profile code");
}

Result<std::string> encode_profile_code(std::string_view name, const ProfileData& data) {
  Json payload = Json::object();
  payload["name"] = std::string(name);
  payload["data"] = Json{{"config", without_private_keys(data.config)}, {"components", data.components}};
  auto json = dump_json(payload);
  if (!json) return std::unexpected(json.error());
  return codes::encode_share_code(kProfileCodePrefix, *json);
}

Result<ProfilePayload> decode_profile_code(std::string_view text) {
  auto content = codes::decode_share_code(text, {kProfileCodePrefix, kMaxProfileCodeBytes, kMaxProfilePayloadBytes});
  if (!content) return std::unexpected(not_a_profile_code_error());
  StrictJsonOptions options;
  // Settings files may repeat a key and their readers keep the last one; a code made of
  // them is read the same way. The nesting cap stays.
  options.reject_duplicate_keys = false;
  auto value = parse_json_strict(*content, options);
  if (!value || !value->is_object()) return std::unexpected(not_a_profile_code_error());
  auto data = value->find("data");
  if (data == value->end() || !data->is_object()) return std::unexpected(not_a_profile_code_error());
  ProfilePayload payload;
  if (!read_payload_object(*data, "config", payload.data.config) ||
      !read_payload_object(*data, "components", payload.data.components)) {
    return std::unexpected(not_a_profile_code_error());
  }
  // Settings that would nest too deep in profiles.json could never be read back from it.
  constexpr std::size_t kDeepest = static_cast<std::size_t>(kMaxJsonDepth) - kProfileSettingsLevel;
  if (json_nesting(payload.data.config) > kDeepest || json_nesting(payload.data.components) > kDeepest) {
    return std::unexpected(not_a_profile_code_error());
  }
  payload.data.config = without_private_keys(std::move(payload.data.config));
  if (auto name = value->find("name"); name != value->end() && name->is_string()) {
    payload.name = name->get<std::string>();
  }
  return payload;
}

}  // namespace velkaro::profiles

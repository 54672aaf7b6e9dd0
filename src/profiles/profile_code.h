// Profile codes: "DV1." and the URL-safe base64 form, without padding, of a zlib stream
// at level 9 of the compact JSON {"data":{"components":…,"config":…},"name":…}. A code
// never carries a private config key: they are left out when a code is made and dropped
// from what a code gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "profiles/profile_store.h"

namespace velkaro::profiles {

inline constexpr std::string_view kProfileCodePrefix = "DV1.";
inline constexpr std::size_t kMaxProfileCodeBytes = 49152;
inline constexpr std::size_t kMaxProfilePayloadBytes = 4 * 1024 * 1024;

struct ProfilePayload {
  // Empty when the code's name is no text.
  std::string name;
  ProfileData data;

  bool operator==(const ProfilePayload&) const = default;
};

AppError not_a_profile_code_error();

// The same name and data always give the same code.
Result<std::string> encode_profile_code(std::string_view name, const ProfileData& data);
// Every failure is ProfileCode "not a Durnevaro profile code".
Result<ProfilePayload> decode_profile_code(std::string_view text);

}  // namespace velkaro::profiles

// Set codes: "DS1." and the URL-safe base64 form, without padding, of a zlib stream at
// level 9 of the compact JSON {"name":…,"components":[…]}.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codes/share_code.h"
#include "error/app_error.h"

namespace velkaro::sets {

inline constexpr std::string_view kSetCodePrefix = "DS1.";
inline constexpr std::size_t kMaxSetCodeBytes = 16384;
inline constexpr std::size_t kMaxInflatedPayloadBytes = 262144;

// What a code or a set file carries once normalized: the name may be empty, the
// component list never is.
struct SetPayload {
  std::string name;
  std::vector<std::string> components;
};

std::string encode_set_code(std::string_view name, std::span<const std::string> components);
// Every failure is SetCode "not a Durnevaro component set".
Result<SetPayload> decode_set_code(std::string_view text);
// Normalizes what a code or a set file gave; SetCode when no valid component id is left.
Result<SetPayload> payload_to_set(std::string_view name, std::span<const std::string> components);

AppError not_a_set_error();

// The code form shared with profile codes; the names stay reachable here for the set code's callers.
using codes::decode_base64url;
using codes::encode_base64url;
using codes::inflate_zlib_capped;

}  // namespace velkaro::sets

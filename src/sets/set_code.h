// Set codes: "DS1." and the URL-safe base64 form, without padding, of a zlib stream at
// level 9 of the compact JSON {"name":…,"components":[…]}.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// RFC 4648 base64 with the URL- and file-name-safe alphabet.
std::string encode_base64url(std::string_view bytes);
// Padding accepted but not required; any other character, misplaced or wrong padding and
// a last character with bits set beyond the data fail.
std::optional<std::string> decode_base64url(std::string_view text);

// Inflates a zlib stream (header and Adler-32 checked) into at most `cap` bytes. Content
// beyond the cap is not read; a stream that ends early, is damaged, wants a dictionary or
// is followed by other bytes gives none.
std::optional<std::string> inflate_zlib_capped(std::string_view stream, std::size_t cap);

}  // namespace velkaro::sets

// Codes that carry a small JSON payload as one line of text: a fixed prefix followed by
// the URL-safe base64 form, without padding, of a zlib stream at level 9. Set codes and
// profile codes both have this form; each keeps its own prefix, limits and payload.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkaro::codes {

// RFC 4648 base64 with the URL- and file-name-safe alphabet, without padding.
std::string encode_base64url(std::string_view bytes);
// Padding accepted but not required; any other character, misplaced or wrong padding and
// a last character with bits set beyond the data fail.
std::optional<std::string> decode_base64url(std::string_view text);

// One zlib stream of the bytes at level 9; the same bytes always give the same stream.
std::string deflate_zlib(std::string_view bytes);
// Inflates a zlib stream (header and Adler-32 checked) into at most `cap` bytes. Content
// beyond the cap is not read; a stream that ends early, is damaged, wants a dictionary or
// is followed by other bytes gives none.
std::optional<std::string> inflate_zlib_capped(std::string_view stream, std::size_t cap);

// The prefix, then the encoded stream of the payload.
std::string encode_share_code(std::string_view prefix, std::string_view payload);

struct ShareCodeLimits {
  std::string_view prefix;
  // The code after trimming, prefix included, in bytes.
  std::size_t max_code_bytes = 0;
  // The inflated payload is read up to this many bytes; a longer one is cut there, so
  // its text then fails to parse.
  std::size_t max_payload_bytes = 0;
};

// The payload text of a code: white space trimmed at both ends, the length and the prefix
// checked (case-sensitively), the rest decoded and inflated into the cap. None when any
// step fails, when the text is not UTF-8 or when it starts with a byte-order mark (a
// parser would skip it; a payload has none).
std::optional<std::string> decode_share_code(std::string_view text, const ShareCodeLimits& limits);

}  // namespace velkaro::codes

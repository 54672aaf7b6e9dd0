/*
 * Compares hex texts, so a digest that could not be computed ends as a mismatch.
 */
#include "digest/checksum.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  std::string actual = sha256_hex(bytes);
  std::string wanted = trim_white_space(expected);
  // Without the emptiness test, a blank expected text would match a failed hash.
  if (!actual.empty() && wanted.size() == actual.size() && iequals_ascii(wanted, actual)) return {};
  return std::unexpected(new_coded_error(ErrorCode::ChecksumMismatch,
                                         fmt::format("expected {}, got {}", utf8_lossy(expected), actual)));
}

}  // namespace velkaro

// SHA-256 digests of bytes in memory and their check against an expected digest.
#pragma once

#include <string>
#include <string_view>

#include "digest/sha256.h"
#include "error/app_error.h"

namespace velkaro {

// The expected text trimmed of white space and compared without regard to ASCII case;
// ChecksumMismatch "expected {}, got {}" (the expected text untrimmed, then the digest).
Status verify_sha256(std::string_view bytes, std::string_view expected);

}  // namespace velkaro

#include "net/checksum.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {

std::string sha256_hex(std::string_view bytes) {
  static const int once = sodium_init();
  (void)once;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  std::string actual = sha256_hex(bytes);
  std::string wanted = trim_white_space(expected);
  if (wanted.size() == actual.size() && iequals_ascii(wanted, actual)) return {};
  return std::unexpected(new_coded_error(ErrorCode::ChecksumMismatch,
                                         fmt::format("expected {}, got {}", utf8_lossy(expected), actual)));
}

}  // namespace velkaro

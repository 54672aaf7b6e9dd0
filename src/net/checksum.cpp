#include "net/checksum.h"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {
namespace {

// Fetched once: OpenSSL picks the processor's SHA instructions where there are any.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1 || length != 32) {
    // Only an OpenSSL without SHA-256 gets here; no digest can then match.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Status verify_sha256(std::string_view bytes, std::string_view expected) {
  std::string actual = sha256_hex(bytes);
  std::string wanted = trim_white_space(expected);
  if (!actual.empty() && wanted.size() == actual.size() && iequals_ascii(wanted, actual)) return {};
  return std::unexpected(new_coded_error(ErrorCode::ChecksumMismatch,
                                         fmt::format("expected {}, got {}", utf8_lossy(expected), actual)));
}

}  // namespace velkaro

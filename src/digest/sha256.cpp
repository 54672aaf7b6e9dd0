/*
 * Turns bytes into lower-case hex SHA-256 text through OpenSSL, in one call or piece by piece
 * through a stream. Both ways share the digest method and the hex step, and give an empty string
 * on failure.
 */
#include "digest/sha256.h"

#include <openssl/evp.h>

#include <array>

namespace velkaro {
namespace {

// Fetched once: the fetched form skips OpenSSL's per-call algorithm lookup.
const EVP_MD* sha256_md() {
  // Initialised once even when threads race here; if the fetch fails, md stays null and every call
  // falls back.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3f gives '3', then 'f'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1 || length != 32) {
    // Only an OpenSSL without SHA-256 gets here; no digest can then match.
    return {};
  }
  return to_hex(digest.data(), length);
}

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Once false it stays false, so an early failure surfaces only in hex_digest().
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
  if (context_->ok && EVP_DigestUpdate(context_->ctx, data, size) != 1) context_->ok = false;
}

std::string Sha256Stream::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!context_->ok || EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != 32) return {};
  // A finalised context takes no more data: later updates are ignored and a second call returns
  // empty.
  context_->ok = false;
  return to_hex(digest.data(), length);
}

}  // namespace velkaro

#include "support/minisign_signer.h"

#include <sodium.h>

#include <stdexcept>

#include <fmt/format.h>

#include "releases/release_signature.h"

namespace velkaro::test {
namespace {

std::string bytes_of(const unsigned char* data, std::size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

}  // namespace

TestSigningKey::TestSigningKey() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigningKey::public_key_file() const {
  std::string raw = "Ed" + bytes_of(key_id_.data(), 8) + bytes_of(public_key_.data(), 32);
  std::string id_hex;
  for (int i = 7; i >= 0; --i) id_hex += fmt::format("{:02X}", key_id_[static_cast<std::size_t>(i)]);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex, encode_base64(raw));
}

std::string TestSigningKey::public_key_base64() const { return encode_base64(public_key_file()); }

std::string TestSigningKey::sign_file(std::string_view data, MinisignAlgorithm algorithm,
                                      std::string_view trusted_comment) const {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
  if (algorithm == MinisignAlgorithm::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), msg, len, nullptr, 0);
    msg = digest.data();
    len = digest.size();
  }
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, msg, len, secret_key_.data());
  std::string global_input = bytes_of(sig.data(), sig.size()) + std::string(trusted_comment);
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());
  std::string raw = (algorithm == MinisignAlgorithm::Prehashed ? "ED" : "Ed") + bytes_of(key_id_.data(), 8) +
                    bytes_of(sig.data(), sig.size());
  return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
                     encode_base64(raw), trusted_comment, encode_base64(bytes_of(global.data(), global.size())));
}

std::string TestSigningKey::sign_base64(std::string_view data, MinisignAlgorithm algorithm) const {
  return encode_base64(sign_file(data, algorithm));
}

void TestSigningKey::sign_release(Release& release, MinisignAlgorithm algorithm) const {
  release.signature = sign_base64(signed_release_text(release), algorithm);
}

}  // namespace velkaro::test

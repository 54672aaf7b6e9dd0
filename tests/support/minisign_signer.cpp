/*
 * Makes minisign key files and signatures as text in memory, using libsodium for the Ed25519 and
 * BLAKE2b work. A key object holds a key id and a key pair, filled either at random or from a
 * secret-key file. The signing methods build on one another: the signature file's text, then its
 * base64, then a release's signature field. Binary records are put together in std::string, which
 * may hold zero bytes, and are base64-encoded into the second line of each file.
 */
#include "support/minisign_signer.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "releases/release_signature.h"

namespace velkaro::test {
namespace {

std::string bytes_of(const unsigned char* data, std::size_t n) { return std::string(reinterpret_cast<const char*>(data), n); }

// The unencrypted secret-key layout: algorithm "Ed", no key derivation (two zero bytes),
// checksum algorithm "B2", 48 unused derivation bytes, key id, secret key, and the
// BLAKE2b-256 checksum of algorithm, key id and secret key.
constexpr std::size_t kDerivationBytes = 32 + 8 + 8;
// The sum is 158 bytes: the key id starts at offset 54, the secret key at 62 and the checksum at
// 126.
constexpr std::size_t kSecretFileBytes = 2 + 2 + 2 + kDerivationBytes + 8 + 64 + 32;

// The two zero bytes, the "B2" mark and the derivation bytes are not part of the hashed input, so
// the checksum does not cover them.
std::string secret_checksum(const std::array<unsigned char, 8>& key_id, const std::array<unsigned char, 64>& secret) {
  std::string input = "Ed" + bytes_of(key_id.data(), key_id.size()) + bytes_of(secret.data(), secret.size());
  std::array<unsigned char, 32> sum{};
  crypto_generichash(sum.data(), sum.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     nullptr, 0);
  return bytes_of(sum.data(), sum.size());
}

}  // namespace

TestSigningKey::TestSigningKey() {
  // sodium_init gives 1 when the library is already set up, so a negative result is the failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

MinisignResult<TestSigningKey> TestSigningKey::from_secret_key_file(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("sodium_init failed");
  auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || !text.starts_with("untrusted comment: ")) {
    return std::unexpected("a secret-key file starts with an untrusted comment line");
  }
  std::string_view line = text.substr(first_end + 1);
  // Without a second newline find gives npos and the rest of the text is the key line; with one,
  // whatever follows it is ignored.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto raw = decode_base64(line);
  if (!raw) return std::unexpected("secret key: " + raw.error());
  // The exact length is checked first, so the reads at fixed offsets below stay inside the decoded
  // bytes.
  if (raw->size() != kSecretFileBytes) return std::unexpected("secret key: wrong length");
  if (raw->compare(0, 2, "Ed") != 0 || raw->compare(4, 2, "B2") != 0) {
    return std::unexpected("secret key: not an Ed25519 key with a BLAKE2b checksum");
  }
  if ((*raw)[2] != '\0' || (*raw)[3] != '\0') return std::unexpected("secret key: encrypted keys are not read");
  // The Empty constructor leaves the arrays zeroed instead of generating a random pair that would
  // be overwritten at once.
  TestSigningKey key{Empty{}};
  std::size_t at = 6 + kDerivationBytes;
  std::memcpy(key.key_id_.data(), raw->data() + at, 8);
  std::memcpy(key.secret_key_.data(), raw->data() + at + 8, 64);
  // The minisign tool leaves the checksum of an unencrypted key as zeros.
  std::string_view checksum = std::string_view(*raw).substr(at + 8 + 64, 32);
  if (checksum != secret_checksum(key.key_id_, key.secret_key_) && checksum != std::string(32, '\0')) {
    return std::unexpected("secret key: checksum mismatch");
  }
  // The file holds no separate public key; libsodium's 64-byte secret key carries it, and it is
  // taken from there.
  crypto_sign_ed25519_sk_to_pk(key.public_key_.data(), key.secret_key_.data());
  return key;
}

std::string TestSigningKey::secret_key_file() const {
  std::string raw = "Ed" + std::string(2, '\0') + "B2" + std::string(kDerivationBytes, '\0') +
                    bytes_of(key_id_.data(), 8) + bytes_of(secret_key_.data(), 64) +
                    secret_checksum(key_id_, secret_key_);
  return fmt::format("untrusted comment: minisign secret key (unencrypted test key)\n{}\n", encode_base64(raw));
}

std::string TestSigningKey::public_key_file() const {
  std::string raw = "Ed" + bytes_of(key_id_.data(), 8) + bytes_of(public_key_.data(), 32);
  std::string id_hex;
  // The id is printed from its last byte to its first, as a little-endian number: bytes 01 02 03
  // 04 05 06 07 08 give 0807060504030201.
  for (int i = 7; i >= 0; --i) id_hex += fmt::format("{:02X}", key_id_[static_cast<std::size_t>(i)]);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex, encode_base64(raw));
}

// Encodes the whole two-line file, so the key line inside it is base64 within base64.
std::string TestSigningKey::public_key_base64() const { return encode_base64(public_key_file()); }

std::string TestSigningKey::sign_file(std::string_view data, MinisignAlgorithm algorithm,
                                      std::string_view trusted_comment) const {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
  // In prehashed mode the 64-byte BLAKE2b digest is signed in place of the data; otherwise the
  // data itself is signed.
  if (algorithm == MinisignAlgorithm::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), msg, len, nullptr, 0);
    msg = digest.data();
    len = digest.size();
  }
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, msg, len, secret_key_.data());
  // The second signature covers the first one followed by the trusted comment, so changing either
  // of them makes it fail.
  std::string global_input = bytes_of(sig.data(), sig.size()) + std::string(trusted_comment);
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key_.data());
  // The two letters tell a verifier which input was signed: "ED" for the digest, "Ed" for the data
  // itself.
  std::string raw = (algorithm == MinisignAlgorithm::Prehashed ? "ED" : "Ed") + bytes_of(key_id_.data(), 8) +
                    bytes_of(sig.data(), sig.size());
  return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
                     encode_base64(raw), trusted_comment, encode_base64(bytes_of(global.data(), global.size())));
}

std::string TestSigningKey::sign_base64(std::string_view data, MinisignAlgorithm algorithm) const {
  return encode_base64(sign_file(data, algorithm));
}

void TestSigningKey::sign_release(Release& release, MinisignAlgorithm algorithm) const {
  // The signed text is made from the release as it is now; a later change to a field in that text
  // needs a new signature.
  release.signature = sign_base64(signed_release_text(release), algorithm);
}

}  // namespace velkaro::test

// minisign public keys and signatures: reading the two file forms and verifying.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkaro {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

enum class MinisignAlgorithm : std::uint8_t {
  // "Ed": the signature covers the data itself.
  Legacy,
  // "ED": the signature covers the BLAKE2b-512 digest of the data.
  Prehashed,
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  // The text after "trusted comment: ".
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Every failure is a short English text.
template <class T>
using MinisignResult = std::expected<T, std::string>;

// Strict standard base64 (padding required, no stray characters, no non-zero trailing bits).
MinisignResult<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// A public-key file: an untrusted comment line, then the base64 key line.
MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// A signature file: untrusted comment, signature, "trusted comment: ..." and global signature lines.
MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The key ids must match, the signature must verify over the data (or its digest) and the
// global signature over the signature followed by the trusted comment.
MinisignResult<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                     std::string_view data);

}  // namespace velkaro

/*
 * Reads minisign public key and signature files and verifies signatures over data in memory with
 * libsodium. The parsers split the text into lines and decode the base64 into fixed-size fields;
 * verification then compares key ids, checks the signature over the data or its hash, and finally
 * the global signature over the trusted comment. Parsing checks form alone, so a parsed trusted
 * comment proves nothing until verify_minisign succeeds.
 */
#include "releases/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace velkaro {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The local static runs sodium_init once, even with several threads, so each function that uses
// libsodium can call this first.
void ensure_sodium() {
  static const int once = sodium_init();
  (void)once;
}

// Lines split at "\n", one "\r" before it dropped; a final line break ends the last line.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line, so an extra blank
  // line at the end breaks the parsers' exact line counts. The views point into `text` and must
  // not outlive it.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

MinisignResult<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  // libsodium's decoder takes bytes of 0x80 and up for alphabet characters, so one byte
  // string would have many texts: only the alphabet and padding reach it.
  for (char c : text) {
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!alphabet) return std::unexpected("invalid base64");
  }
  // Four characters carry three bytes, and the extra 3 covers what the division drops. The 56
  // characters of a public key get 45 bytes of room, of which resize keeps 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No end pointer: only then does the decoder refuse trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected("invalid base64");
  }
  out.resize(len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  ensure_sodium();
  // Three bytes need four characters, but the macro answers 5, as it counts the terminator too.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = file_lines(file_text);
  if (lines.size() != 2) return std::unexpected("a public key file has two lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return std::unexpected("the public key has no untrusted comment");
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("the public key is not base64");
  // Algorithm, key id and key, 42 bytes in all. The exact length keeps the copies below within the
  // buffer.
  if (raw->size() != 2 + 8 + 32) return std::unexpected("the public key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("unsupported public key algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = file_lines(file_text);
  if (lines.size() != 4) return std::unexpected("a signature file has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return std::unexpected("the signature has no untrusted comment");
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("the signature is not base64");
  if (raw->size() != 2 + 8 + 64) return std::unexpected("the signature has the wrong length");
  MinisignSignature sig;
  // Only the case of the second letter differs: "Ed" signs the data itself, "ED" its hash.
  if (raw->compare(0, 2, "Ed") == 0) {
    sig.algorithm = MinisignAlgorithm::Legacy;
  } else if (raw->compare(0, 2, "ED") == 0) {
    sig.algorithm = MinisignAlgorithm::Prehashed;
  } else {
    return std::unexpected("unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected("the signature has no trusted comment");
  // Copied without its prefix, since the line is only a view into `file_text` and the global
  // signature does not cover the prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  // Bare signature bytes, with no algorithm or key id in front, hence 64 and not 74.
  auto global = decode_base64(lines[3]);
  if (!global) return std::unexpected("the global signature is not base64");
  if (global->size() != 64) return std::unexpected("the global signature has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

MinisignResult<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                     std::string_view data) {
  ensure_sodium();
  // A matching id is no proof, as it is plain file content; it only gives a wrong key an error of
  // its own.
  if (key.key_id != signature.key_id) return std::unexpected("the signature was made with another key");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t length = data.size();
  // Declared outside the branch because `bytes` may point into it until the signature check.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (signature.algorithm == MinisignAlgorithm::Prehashed) {
    // An unkeyed BLAKE2b hash at its full 64 bytes; the signature then covers these instead of the
    // data.
    crypto_generichash(digest.data(), digest.size(), bytes, length, nullptr, 0);
    bytes = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), bytes, length, key.key.data()) != 0) {
    return std::unexpected("the signature does not verify");
  }
  // The signed message is the 64 raw signature bytes followed by the comment, 74 bytes for a
  // comment of 10. This ties the comment to this one signature: moved to another, it no longer
  // verifies.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment does not verify");
  }
  return {};
}

}  // namespace velkaro

// minisign keys and signatures made with libsodium, for tests that sign their own releases.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "releases/minisign.h"
#include "releases/release.h"

namespace velkaro::test {

class TestSigningKey {
 public:
  // A fresh key pair with a random key id.
  TestSigningKey();
  // A key from a secret-key file in minisign's unencrypted form (what `minisign -G -W`
  // writes and secret_key_file() gives); the error is a short English text.
  static MinisignResult<TestSigningKey> from_secret_key_file(std::string_view text);

  // The secret-key file of this key, unencrypted: keep it only in test folders.
  std::string secret_key_file() const;

  // The public-key file as the minisign tool writes it (two lines).
  std::string public_key_file() const;
  // Its base64 form, as Manager::release_public_key and RELEASE_PUBLIC_KEY hold it.
  std::string public_key_base64() const;

  // A signature file over the data (four lines).
  std::string sign_file(std::string_view data, MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed,
                        std::string_view trusted_comment = "timestamp:0") const;
  // Its base64 form, as a release's "signature" holds it.
  std::string sign_base64(std::string_view data, MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed) const;

  // Sets the release's signature over its signed text.
  void sign_release(Release& release, MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed) const;

  const std::array<unsigned char, 8>& key_id() const { return key_id_; }

 private:
  struct Empty {};
  explicit TestSigningKey(Empty) {}

  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

}  // namespace velkaro::test

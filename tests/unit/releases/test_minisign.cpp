/*
 * Checks the reading and verifying of minisign keys and signatures, and the base64 decoder beneath
 * them. Files written by the minisign tool show that the code agrees with the real format, and
 * keys made on the spot supply signatures to tamper with. A text is parsed first and then verified
 * against key and message, so malformed files must fail in the parser and altered but well-formed
 * ones in verify_minisign. The last test takes the built-in release key through the same parser.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "releases/minisign.h"
#include "releases/release_key.h"
#include "releases/release_signature.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

const std::filesystem::path kFixture = std::filesystem::path(VELKARO_SOURCE_DIR) / "tests/fixtures/minisign";

TEST(MinisignTest, VerifiesWhatTheMinisignToolWrote) {
  auto key = parse_minisign_public_key(test::read_file(kFixture / "test-key.pub"));
  ASSERT_TRUE(key) << key.error();
  std::string message = test::read_file(kFixture / "message.txt");
  // The two files sign the same message in minisign's two ways: the prehashed form signs a BLAKE2b
  // hash of it, the legacy form the message itself.
  for (const char* name : {"message.txt.minisig", "message.txt.legacy.minisig"}) {
    SCOPED_TRACE(name);
    auto sig = parse_minisign_signature(test::read_file(kFixture / name));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify_minisign(*key, *sig, message));
    EXPECT_FALSE(verify_minisign(*key, *sig, message + " "));
  }
  // The algorithm is read from the signature's own bytes; the parser is never given the file name.
  EXPECT_EQ(parse_minisign_signature(test::read_file(kFixture / "message.txt.minisig"))->algorithm,
            MinisignAlgorithm::Prehashed);
  EXPECT_EQ(parse_minisign_signature(test::read_file(kFixture / "message.txt.legacy.minisig"))->algorithm,
            MinisignAlgorithm::Legacy);
}

TEST(MinisignTest, RefusesTamperedSignatures) {
  test::TestSigningKey signer;
  test::TestSigningKey other;
  auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key);
  for (auto algorithm : {MinisignAlgorithm::Prehashed, MinisignAlgorithm::Legacy}) {
    auto good = parse_minisign_signature(signer.sign_file("data", algorithm));
    ASSERT_TRUE(good);
    EXPECT_TRUE(verify_minisign(*key, *good, "data"));

    // A second signature covers the trusted comment, so changing the comment leaves the first one
    // good and fails with its own message.
    auto changed_comment = *good;
    changed_comment.trusted_comment += "x";
    EXPECT_EQ(verify_minisign(*key, changed_comment, "data").error(), "the trusted comment does not verify");

    // The signature bytes stay the same but are now checked against the hash in place of the
    // message, or the other way round.
    auto switched = *good;
    switched.algorithm = algorithm == MinisignAlgorithm::Legacy ? MinisignAlgorithm::Prehashed
                                                                : MinisignAlgorithm::Legacy;
    EXPECT_EQ(verify_minisign(*key, switched, "data").error(), "the signature does not verify");

    // The key ids differ, which is reported before the signature itself is judged.
    auto foreign = parse_minisign_signature(other.sign_file("data", algorithm));
    EXPECT_EQ(verify_minisign(*key, *foreign, "data").error(), "the signature was made with another key");
  }
  // The same key id on another key still fails on the signature itself.
  auto forged = parse_minisign_signature(other.sign_file("data"));
  // Gets past the key id comparison, so the signature check has to refuse it.
  forged->key_id = signer.key_id();
  EXPECT_EQ(verify_minisign(*key, *forged, "data").error(), "the signature does not verify");
}

TEST(MinisignTest, ReadsOnlyTheFileForms) {
  test::TestSigningKey signer;
  std::string key_file = signer.public_key_file();
  // The text ends in a line break. The row with three lines starts rfind at size() - 2 to step
  // over that one, finds the break before it and so drops only the last line.
  std::string sig_file = signer.sign_file("data");
  // The second line of the key file. Its 56 characters decode to 56 / 4 * 3 = 42 bytes: 2 for the
  // algorithm, 8 for the key id and 32 for the key. The row with another algorithm swaps only the
  // first 2, so the length stays right.
  auto key_line = key_file.substr(key_file.find('\n') + 1);
  struct Case {
    const char* what;
    std::string text;
    bool is_key;
  } cases[] = {
      {"key without comment", key_line, true},
      {"key with a third line", key_file + "x\n", true},
      {"key comment not untrusted", "comment: x\n" + key_line, true},
      {"key line not base64", "untrusted comment: x\nRW!!\n", true},
      {"key of another algorithm",
       "untrusted comment: x\n" + encode_base64("Xx" + decode_base64(key_line.substr(0, 56))->substr(2)) + "\n", true},
      {"signature of three lines", sig_file.substr(0, sig_file.rfind('\n', sig_file.size() - 2) + 1), false},
      {"signature without trusted comment prefix", [&] {
         std::string s = sig_file;
         // Searching as far as "timestamp" skips the first line, whose "untrusted comment:" also
         // contains "trusted comment:". The 8 characters replaced are "trusted" and the space
         // after it.
         s.replace(s.find("trusted comment: timestamp"), 8, "verified");
         return s;
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.is_key) {
      EXPECT_FALSE(parse_minisign_public_key(c.text));
    } else {
      EXPECT_FALSE(parse_minisign_signature(c.text));
    }
  }
  // Line ends written as CR LF are read like LF.
  std::string crlf;
  for (char ch : key_file) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(parse_minisign_public_key(crlf));
}

TEST(MinisignTest, Base64IsStrict) {
  // Q stands for 16, so QQ is 010000 010000: eight bits give 0x41, which is A, and the four left
  // over are zero. R is 17, so QR== below leaves 0001 there and is refused.
  EXPECT_EQ(*decode_base64("QQ=="), "A");
  EXPECT_EQ(*decode_base64(""), "");
  // libsodium reads bytes of 0x80 and up as alphabet characters: "\x93\x93\x93\x93" decoded
  // as "////" does.
  for (const char* bad : {"QQ", "QR==", "QQ==QQ==", "QQ== ", "Q Q==", "QQ=", "-_8=", "\x93\x93\x93\x93",
                          "\xaf\xaf\xaf\xaf", "QUJD\xc4\xc4\xc4\xc4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64(bad));
  }
}

TEST(MinisignTest, BuiltInReleaseKeyIsAPublicKeyFile) {
  // 152 characters of base64 hold at most 152 / 4 * 3 = 114 bytes, the whole key file. Its second
  // line is base64 again, so the key is unwrapped twice: by decode_signature_text and then by the
  // parser.
  EXPECT_EQ(RELEASE_PUBLIC_KEY.size(), 152u);
  auto text = decode_signature_text(RELEASE_PUBLIC_KEY);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("untrusted comment: minisign public key "));
  EXPECT_TRUE(parse_minisign_public_key(*text));
}

}  // namespace
}  // namespace velkaro

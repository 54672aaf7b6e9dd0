/*
 * Covers the text that a release signature is made over and the verification of that signature.
 * The first tests fix the signed text byte by byte, because signer and verifier must build the
 * same bytes from a release. The fixture then signs a small release with a test key and alters one
 * part at a time to see which changes are noticed. The last test compares both steps with files
 * stored in the source tree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "releases/minisign.h"
#include "releases/release_signature.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

ReleasePackage package(std::string id, std::uint64_t size = 1, std::string sha = "ab") {
  return {id, id + ".mtmod", "https://cdn.durnevaro.ru/" + id, std::move(sha), size};
}

TEST(SignedReleaseTextTest, FixedLayout) {
  Release r;
  r.version = "2.4.0-rc.1";
  r.games = {"1.35.0.0", "1.36.0.0"};
  r.catalog = ReleaseCatalog{"https://cdn.durnevaro.ru/c.json", " \tABCdef\n"};
  // Byte order puts upper case first and a prefix before longer ids; equal ids keep
  // their received order.
  r.packages = {package("b", 5, "  FF00 "), package("a", 0), package("B", 18446744073709551615u), package("ab"),
                package("a", 7, "second-a")};
  // Digests are trimmed and lowered in the text, and sizes print as unsigned 64-bit numbers, of
  // which B carries the largest. No URL appears.
  EXPECT_EQ(signed_release_text(r),
            "velkaro-modpack-release/1\n"
            "version 2.4.0-rc.1\n"
            "games 1.35.0.0,1.36.0.0\n"
            "catalog abcdef\n"
            "package B B.mtmod 18446744073709551615 ab\n"
            "package a a.mtmod 0 ab\n"
            "package a a.mtmod 7 second-a\n"
            "package ab ab.mtmod 1 ab\n"
            "package b b.mtmod 5 ff00\n");
  // The record keeps the digest as received.
  EXPECT_EQ(r.packages[0].sha256, "  FF00 ");
}

TEST(SignedReleaseTextTest, NoCatalogNoGamesNoPackages) {
  Release r;
  r.version = "1";
  // Empty games still leave the space after the word, and a lacking catalog becomes a dash, so
  // four lines come before the packages in either case.
  EXPECT_EQ(signed_release_text(r), "velkaro-modpack-release/1\nversion 1\ngames \ncatalog -\n");
  // Only A to Z are lowered; other bytes stay.
  r.catalog = ReleaseCatalog{"u", "\xC3\x84Z"};
  // C3 84 is a single upper-case letter in UTF-8; lowering it by Unicode rules would alter the
  // signed bytes.
  EXPECT_EQ(signed_release_text(r), "velkaro-modpack-release/1\nversion 1\ngames \ncatalog \xC3\x84z\n");
}

class VerifyReleaseTest : public ::testing::Test {
 protected:
  Release release() const {
    Release r;
    r.version = "2.4.0";
    r.published_at = "2025-01-01T00:00:00Z";
    r.games = {"1.35.0.0"};
    r.packages = {package("velkaro.core")};
    return r;
  }
  test::TestSigningKey key;
};

TEST_F(VerifyReleaseTest, AcceptsBothAlgorithmsAndTrimmedText) {
  for (auto algorithm : {MinisignAlgorithm::Prehashed, MinisignAlgorithm::Legacy}) {
    Release r = release();
    // Signing fills r.signature with base64 text, so it can be dereferenced below.
    key.sign_release(r, algorithm);
    EXPECT_TRUE(verify_release_signature(r, key.public_key_base64()));
    r.signature = "\n  " + *r.signature + " \r\n";
    EXPECT_TRUE(verify_release_signature(r, "\n" + key.public_key_base64() + "\n"));
  }
}

TEST_F(VerifyReleaseTest, Failures) {
  // An empty message means that only the common prefix is checked, which leaves the exact wording
  // of that case open.
  auto fails_with = [&](const Release& r, std::string_view key_text, std::string_view message) {
    auto result = verify_release_signature(r, key_text);
    ASSERT_FALSE(result);
    EXPECT_EQ(error_code(result.error()), ErrorCode::SignatureInvalid);
    if (!message.empty()) {
      EXPECT_EQ(result.error().text(), message);
    } else {
      EXPECT_TRUE(result.error().text().starts_with("release signature: ")) << result.error().text();
    }
  };
  Release signed_release = release();
  key.sign_release(signed_release);
  std::string pub = key.public_key_base64();

  Release r = release();
  fails_with(r, pub, "release signature: missing");
  // The last character is an em space, so Unicode white space counts as blank too.
  r.signature = " \t\n\u2003";
  fails_with(r, pub, "release signature: missing");

  r = signed_release;
  // The signed text is rebuilt from the record, so another version gives other bytes than those
  // signed.
  r.version = "2.4.1";
  fails_with(r, pub, "release signature: the signature does not verify");
  r = signed_release;
  r.packages[0].size = 2;
  fails_with(r, pub, "");
  r = signed_release;
  r.signature = "not base64!";
  fails_with(r, pub, "");
  r = signed_release;
  // The base64 is valid, but FF never occurs in UTF-8, so this passes decoding and stops at the
  // text check.
  r.signature = encode_base64("\xff\xfe");
  fails_with(r, pub, "release signature: the decoded text is not UTF-8");
  r = signed_release;
  r.signature = encode_base64("untrusted comment: x\n");
  fails_with(r, pub, "");
  // A newly made key differs from the fixture's, and the message tells this case apart from
  // altered content.
  fails_with(signed_release, test::TestSigningKey().public_key_base64(),
             "release signature: the signature was made with another key");
  fails_with(signed_release, encode_base64("no key"), "");
  // The built-in key did not make the test signature.
  fails_with(signed_release, RELEASE_PUBLIC_KEY, "release signature: the signature was made with another key");

  // Changes to what is not signed keep the signature valid.
  r = signed_release;
  r.published_at = "later";
  r.notes = Localized{"ру", "en"};
  // The signed package line binds id, file name, size and digest but not the address, so a file
  // may move without a new signature.
  r.packages[0].url = "https://elsewhere.durnevaro.ru/x";
  EXPECT_TRUE(verify_release_signature(r, pub));
}

TEST(VerifyReleaseFixtureTest, ReleaseSignedWithTheMinisignTool) {
  const auto dir = std::filesystem::path(VELKARO_SOURCE_DIR) / "tests/fixtures/minisign";
  Release r;
  r.version = "2.4.0";
  r.games = {"1.35.0.0", "1.36.0.0"};
  // The digest is in mixed case and must come out lowered to match message.txt.
  r.packages = {{"velkaro.core", "velkaro.core_2.4.0.mtmod", "u", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", 12}};
  // A text that differs in one byte would make both signatures below fail, so the test stops here
  // first.
  ASSERT_EQ(signed_release_text(r), test::read_file(dir / "message.txt"));
  // The key and signature files are text, and the verifier expects the whole file wrapped in
  // base64 once more.
  std::string key = encode_base64(test::read_file(dir / "test-key.pub"));
  for (const char* name : {"message.txt.minisig", "message.txt.legacy.minisig"}) {
    r.signature = encode_base64(test::read_file(dir / name));
    EXPECT_TRUE(verify_release_signature(r, key)) << name;
  }
}

}  // namespace
}  // namespace velkaro

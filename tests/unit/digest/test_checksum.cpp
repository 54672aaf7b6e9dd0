/*
 * Pins the SHA-256 of "abc" and checks that the verifier takes that digest in either letter case
 * with whitespace around it, and answers a checksum mismatch for texts of the wrong length.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "digest/checksum.h"
#include "digest/sha256.h"

namespace velkaro {
namespace {

TEST(ChecksumTest, Sha256) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc);
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& ok : std::vector<std::string>{abc, upper, "  " + abc + "\n", "\t" + upper + "\r\n"}) {
    EXPECT_TRUE(verify_sha256("abc", ok)) << ok;
  }
  // The error quotes the expected text as it was given, untrimmed: " 00 " keeps both its spaces.
  for (const std::string& bad : std::vector<std::string>{abc.substr(1), abc + "0", " 00 ", ""}) {
    auto r = verify_sha256("abc", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_code(r.error()), ErrorCode::ChecksumMismatch);
    EXPECT_EQ(r.error().text(), "expected " + bad + ", got " + abc);
  }
}

}  // namespace
}  // namespace velkaro

// Semantic versions: the strict forms, precedence, and the order that build metadata adds.
#include <gtest/gtest.h>

#include <iterator>

#include "releases/semver.h"

namespace velkaro {
namespace {

SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, PrecedenceAndRefusedForms) {
  const char* ordered[] = {"0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta.2", "0.1.0-beta.11",
                           "0.1.0-rc.1", "0.1.0", "0.1.1", "0.2.0", "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare_semver(v(ordered[i]), v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(v(ordered[i + 1]), v(ordered[i])), 0);
  }
  EXPECT_EQ(compare_semver(v("1.2.3+build.5"), v("1.2.3")), 0);
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3+a..b",
                          "1.2.3-a_b", "v1.2.3", "1.2.x", " 1.2.3", "1.2.3 ", "", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(SemVer, BuildMetadataOrdersAfterPrecedence) {
  // Each below the next: none below some, numeric identifiers by value and below
  // alphanumeric ones, a prefix first; precedence still decides first.
  const char* ordered[] = {"1.0.0-rc.1+zzz", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+10.1", "1.0.0+a",
                           "1.0.0+a.1", "1.0.0+b", "1.0.1+0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare_semver_with_build(v(ordered[i]), v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver_with_build(v(ordered[i + 1]), v(ordered[i])), 0);
  }
  EXPECT_EQ(compare_semver_with_build(v("1.0.0+exp.sha.5114f85"), v("1.0.0+exp.sha.5114f85")), 0);
  // Leading zeros are allowed in build identifiers and count by value.
  EXPECT_EQ(compare_semver_with_build(v("1.0.0+007"), v("1.0.0+7")), 0);
  EXPECT_LT(compare_semver_with_build(v("1.0.0+9"), v("1.0.0+0010")), 0);
}

}  // namespace
}  // namespace velkaro

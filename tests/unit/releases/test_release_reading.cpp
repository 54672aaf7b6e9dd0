/*
 * Parsing of the latest-release JSON is pinned down here, from accepted shapes to refused ones.
 * Two helpers splice a release or a package into a valid reply, so a case differs from good input
 * just in the part under test. The first two tests check the values read from object and array
 * forms. The last runs a table of bad replies and expects the same Json error variant for each.
 */
#include <gtest/gtest.h>

#include <string>

#include "releases/release.h"

namespace velkaro {
namespace {

const std::string kPackage = R"({"id":"velkaro.core","file":"velkaro.core_1.mtmod","url":"u","sha256":"AB","size":0})";

// The text is spliced in unescaped, so it must be one complete JSON value, either an object or an
// array.
std::string latest_with(const std::string& release) {
  return R"({"game":"1.35.0.1","status":"compatible","release":)" + release + "}";
}
// Wraps the package in a minimal release, without notes, catalog or signature, so a refusal points
// at the package itself.
std::string release_with_package(const std::string& package) {
  return latest_with(R"({"version":"1","publishedAt":"t","games":[],"packages":[)" + package + "]}");
}

TEST(ReleaseReadingTest, FullObjectForm) {
  // The channel member is skipped, and the two digests show that neither case nor spaces are
  // normalised on reading.
  auto latest = parse_latest_release(latest_with(
      R"({"version":"2.0.0","publishedAt":"2025-01-01","games":["1.35.0.0","1.36.0.0"],
          "notes":{"ru":"Заметки","en":"Notes"},"catalog":{"url":"https://x/c.json","sha256":" Ab "},
          "packages":[)" + kPackage + R"(],"signature":"c2ln","channel":"beta"})"));
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->game, "1.35.0.1");
  EXPECT_EQ(latest->status, ReleaseStatus::Compatible);
  ASSERT_TRUE(latest->release);
  const Release& r = *latest->release;
  EXPECT_EQ(r.version, "2.0.0");
  EXPECT_EQ(r.games, (std::vector<std::string>{"1.35.0.0", "1.36.0.0"}));
  ASSERT_TRUE(r.notes);
  EXPECT_EQ(r.notes->ru, "Заметки");
  ASSERT_TRUE(r.catalog);
  EXPECT_EQ(r.catalog->sha256, " Ab ");  // kept as received
  ASSERT_EQ(r.packages.size(), 1u);
  EXPECT_EQ(r.packages[0].sha256, "AB");
  // Zero is a valid size and is not taken for a missing one, which is refused.
  EXPECT_EQ(r.packages[0].size, 0u);
  EXPECT_EQ(r.signature, "c2ln");
}

TEST(ReleaseReadingTest, ArrayFormsAndDefaults) {
  // A LatestRelease array needs its third value; a Release array may stop after packages.
  auto latest = parse_latest_release(R"(["g",{"waiting":null},["1","t",["x"],null,null,[]]])");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->status, ReleaseStatus::Waiting);
  ASSERT_TRUE(latest->release);
  EXPECT_FALSE(latest->release->signature);
  EXPECT_FALSE(latest->release->notes);
  EXPECT_FALSE(latest->release->catalog);

  // In the object form an absent release and a null one mean the same; the array form has to spell
  // out the null.
  for (const char* without : {R"({"game":"g","status":"waiting"})", R"({"game":"g","status":"waiting","release":null})",
                              R"(["g","waiting",null])"}) {
    auto r = parse_latest_release(without);
    ASSERT_TRUE(r) << without << ": " << r.error().text();
    EXPECT_FALSE(r->release);
  }
  // The array order follows the object in kPackage: id, file, url, sha256, size.
  auto package = parse_latest_release(release_with_package(R"(["i","f","u","s",7])"));
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->release->packages[0].size, 7u);
  // Other members anywhere are skipped.
  auto extra = parse_latest_release(release_with_package(
      R"({"id":"i","channel":{"deep":[1,2]},"file":"f","url":"u","sha256":"s","size":1})"));
  EXPECT_TRUE(extra) << extra.error().text();
}

TEST(ReleaseReadingTest, RefusedReplies) {
  const std::string bom = "\xEF\xBB\xBF";
  // Sizes must be written as plain unsigned integers: 1e3 is refused though it equals 1000, and
  // 18446744073709551616 is 2^64, one more than 64 bits hold. Duplicate keys are refused at the
  // top level and inside a package. In the last case the fourth position, meant for notes, holds
  // an array, so positions cannot be skipped.
  const std::pair<const char*, std::string> cases[] = {
      {"byte-order mark", bom + R"({"game":"g","status":"waiting"})"},
      {"trailing characters", R"({"game":"g","status":"waiting"} x)"},
      {"two values", R"({"game":"g","status":"waiting"}{})"},
      {"empty body", ""},
      {"missing game", R"({"status":"waiting"})"},
      {"missing status", R"({"game":"g"})"},
      {"null game", R"({"game":null,"status":"waiting"})"},
      {"unknown status", R"({"game":"g","status":"pending"})"},
      {"status in other case", R"({"game":"g","status":"Waiting"})"},
      {"status object with a value", R"({"game":"g","status":{"waiting":1}})"},
      {"status object with two members", R"({"game":"g","status":{"waiting":null,"compatible":null}})"},
      {"duplicate key", R"({"game":"g","game":"h","status":"waiting"})"},
      {"duplicate key inside a package",
       release_with_package(R"({"id":"i","id":"j","file":"f","url":"u","sha256":"s","size":1})")},
      {"short LatestRelease array", R"(["g","waiting"])"},
      {"long LatestRelease array", R"(["g","waiting",null,null])"},
      {"negative size", release_with_package(R"({"id":"i","file":"f","url":"u","sha256":"s","size":-1})")},
      {"fractional size", release_with_package(R"({"id":"i","file":"f","url":"u","sha256":"s","size":1.5})")},
      {"exponent size", release_with_package(R"({"id":"i","file":"f","url":"u","sha256":"s","size":1e3})")},
      {"text size", release_with_package(R"({"id":"i","file":"f","url":"u","sha256":"s","size":"1"})")},
      {"size over 64 bits",
       release_with_package(R"({"id":"i","file":"f","url":"u","sha256":"s","size":18446744073709551616})")},
      {"package without size", release_with_package(R"({"id":"i","file":"f","url":"u","sha256":"s"})")},
      {"release without packages", latest_with(R"({"version":"1","publishedAt":"t","games":[]})")},
      {"null games", latest_with(R"({"version":"1","publishedAt":"t","games":null,"packages":[]})")},
      {"game that is no text", latest_with(R"({"version":"1","publishedAt":"t","games":[1],"packages":[]})")},
      {"notes without en", latest_with(R"({"version":"1","publishedAt":"t","games":[],"notes":{"ru":"x"},"packages":[]})")},
      {"catalog without sha256",
       latest_with(R"({"version":"1","publishedAt":"t","games":[],"catalog":{"url":"u"},"packages":[]})")},
      {"signature that is no text",
       latest_with(R"({"version":"1","publishedAt":"t","games":[],"packages":[],"signature":5})")},
      {"release array skipping notes", latest_with(R"(["1","t",[],[]])")},
  };
  for (const auto& [what, body] : cases) {
    auto r = parse_latest_release(body);
    EXPECT_FALSE(r) << what;
    // The guard keeps error() from being called on a reply that wrongly parsed, so the loop can go
    // on to the remaining cases.
    if (!r) {
      EXPECT_EQ(r.error().variant(), AppError::Variant::Json) << what;
    }
  }
  // The brackets balance, so this refusal is not due to text that ends early.
  std::string deep(200, '[');
  EXPECT_FALSE(parse_latest_release(deep + std::string(200, ']')));
}

}  // namespace
}  // namespace velkaro

/*
 * Downloads of release files and packages run here against a local test server. The package tests
 * register replies, build a release whose URLs point at that server, and hand it with a list of
 * ids and an endpoint made from the manager to download_packages. That call picks the matching
 * entries and yields either their bytes or a single error. The server's request log shows when
 * nothing was sent.
 */
#include <gtest/gtest.h>

#include "digest/checksum.h"
#include "fixtures/served_manager.h"
#include "releases/release_downloads.h"
#include "support/test_manager.h"
#include "support/test_pki.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using test::TestReply;

using ReleaseDownloadTest = test::ServedManagerTest;

TEST_F(ReleaseDownloadTest, ReleaseFilesOnlyFromTheServiceSide) {
  // A path outside /api/ is refused, and so is /api without its slash. The third address only
  // starts with the service domain, and the fourth uses http.
  for (const std::string& bad : std::vector<std::string>{url("/elsewhere"), url("/api"),
                                                       "https://durnevaro.ru.evil.com/x", "http://cdn.durnevaro.ru/x"}) {
    auto body = download_release_file(release_endpoint(manager()), bad, std::nullopt, 100);
    ASSERT_FALSE(body) << bad;
    EXPECT_EQ(error_code(body.error()), ErrorCode::UntrustedHost);
    EXPECT_EQ(body.error().text(), "refusing a download from " + bad);
  }
  // The address is judged before connecting, so a refused one leaves no trace in the log.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ReleaseDownloadHttpsTest, ReleaseFileOnTheServiceDomain) {
  test::TestServer server(test::TestServer::Scheme::Https);
  server.reply("/c.json", TestReply::ok("{}"));
  test::ScopedEnv api("VELKARO_API_URL", "https://api.durnevaro.ru");
  // The transport leads to the local port, so the test server answers for cdn while the API
  // setting names another host of the domain.
  auto fixture = test::make_test_manager(test::transport_to(server.port()));
  auto body = download_release_file(release_endpoint(*fixture->manager), "https://cdn.durnevaro.ru/c.json", std::nullopt, 100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "{}");
}

TEST_F(ReleaseDownloadTest, PackagesOfARelease) {
  Release release;
  auto add = [&](std::string id, std::string body, std::uint64_t size, std::string sha = "") {
    // The current count makes the path unique: the two velkaro.b entries get /api/p/velkaro.b0 and
    // /api/p/velkaro.b3.
    std::string path = "/api/p/" + id + std::to_string(release.packages.size());
    server.reply(path, TestReply::ok(body));
    release.packages.push_back({id, id + ".mtmod", url(path), sha.empty() ? sha256_hex(body) : sha, size});
  };
  add("velkaro.b", "bbb", 3);
  add("velkaro.a", "a", 1);
  add("velkaro.c", "c", 1);
  add("velkaro.b", "second b", 8);

  // Ids only filter: results keep the release order, both velkaro.b entries come back, and an
  // unknown id is left out without an error.
  auto got = download_packages(release_endpoint(manager()), release, {"velkaro.a", "velkaro.b", "velkaro.missing"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].package.id, "velkaro.b");
  EXPECT_EQ((*got)[0].bytes, "bbb");
  EXPECT_EQ((*got)[1].package.id, "velkaro.a");
  EXPECT_EQ((*got)[2].bytes, "second b");
  EXPECT_EQ((*got)[2].package.url, release.packages[3].url);

  server.clear_requests();
  EXPECT_TRUE(download_packages(release_endpoint(manager()), release, {})->empty());
  EXPECT_TRUE(server.requests().empty());

  // Among duplicates the first wins. The pointer leads into the given vector, so it lasts only
  // while that vector is unchanged.
  EXPECT_EQ(find_release_package(release.packages, "velkaro.b"), &release.packages[0]);
  EXPECT_EQ(find_release_package(release.packages, "VELKARO.B"), nullptr);
}

TEST_F(ReleaseDownloadTest, PackageFailures) {
  Release release;
  server.reply("/api/ok", TestReply::ok("ok"));
  server.reply("/api/bad", TestReply::ok("bad"));
  // velkaro.bad has the right size but a foreign digest; velkaro.huge has the right digest but
  // declares one byte over the limit.
  release.packages = {{"velkaro.ok", "ok.mtmod", url("/api/ok"), sha256_hex("ok"), 2},
                      {"velkaro.bad", "bad.mtmod", url("/api/bad"), sha256_hex("other"), 3},
                      {"velkaro.huge", "huge.mtmod", url("/api/ok"), sha256_hex("ok"), kMaxPackageBytes + 1},
                      {"velkaro.away", "away.mtmod", "https://example.com/x", sha256_hex("ok"), 2}};
  const std::pair<const char*, ErrorCode> cases[] = {{"velkaro.bad", ErrorCode::ChecksumMismatch},
                                                     {"velkaro.huge", ErrorCode::ChecksumMismatch},
                                                     {"velkaro.away", ErrorCode::UntrustedHost}};
  for (const auto& [id, code] : cases) {
    // One failing package fails the whole call, even though velkaro.ok could be fetched.
    auto got = download_packages(release_endpoint(manager()), release, {"velkaro.ok", id});
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(error_code(got.error()), code) << id << ": " << got.error().text();
  }
  EXPECT_EQ(download_packages(release_endpoint(manager()), release, {"velkaro.huge"}).error().text(),
            "unexpected size of " + url("/api/ok"));
}

}  // namespace
}  // namespace velkaro

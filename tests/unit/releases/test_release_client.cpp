/*
 * Drives fetch_latest_release against a local server and checks both the request it sends and how
 * it judges the reply. Most tests set a reply for the latest-release path, fetch through the
 * manager's endpoint and look at the result or its error code. A release in the reply must carry a
 * signature that fits the manager's public key, so the fixture signs with a test key and hands its
 * public half to the manager. Transport, status, size and parse failures all come back as Http
 * errors, and signature failures have a code of their own.
 */
#include <gtest/gtest.h>

#include "releases/release_client.h"
#include "support/minisign_signer.h"
#include "support/release_service.h"
#include "support/test_manager.h"
#include "support/test_pki.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using test::TestReply;

class ReleaseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slashes at the end are deliberate: requests must still go to /api/modpack with a single
    // slash. The variable is gone after SetUp, and the manager keeps the address.
    test::ScopedEnv api("VELKARO_API_URL", server.base_url() + "/api//");
    fixture = test::make_test_manager();
    fixture->manager->release_public_key = key.public_key_base64();
  }
  Manager& manager() { return *fixture->manager; }
  // Replaces the reply set before, so a test can call it again between fetches.
  void answer(std::string body, int status = 200) {
    server.reply("/api/modpack/releases/latest", TestReply::with_status(status, std::move(body)));
  }
  Release signed_release() {
    Release r;
    r.version = "2.4.0";
    r.published_at = "2025-01-01";
    r.games = {"1.35.0.1"};
    // No package is downloaded in these tests, so the digest "ab" and the size 3 need not fit any
    // file.
    r.packages = {{"velkaro.core", "velkaro.core_2.4.0.mtmod", "https://cdn.durnevaro.ru/p", "ab", 3}};
    // Signing comes last because the signature covers the fields; a change after it makes the
    // release invalid, which a test below makes use of.
    key.sign_release(r);
    return r;
  }

  test::TestServer server;
  test::TestSigningKey key;
  std::unique_ptr<test::TestManager> fixture;
};

TEST_F(ReleaseClientTest, AsksForTheGameVersionAndVerifiesTheRelease) {
  Release r = signed_release();
  answer(test::latest_release_body("1.35.0.1", "compatible", r));
  auto latest = fetch_latest_release(release_endpoint(manager()), "1.35.0.1");
  ASSERT_TRUE(latest) << latest.error().text();
  ASSERT_TRUE(latest->release);
  EXPECT_EQ(latest->release->version, "2.4.0");
  EXPECT_EQ(latest->release->signature, r.signature);

  auto requests = server.requests();
  // Guards the indexing below and shows that one lookup costs one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/modpack/releases/latest?game=1.35.0.1");
  EXPECT_EQ(requests[0].headers["user-agent"], "Durnevaro manager/0.1.0");
  // The client does not offer to take compressed replies.
  EXPECT_FALSE(requests[0].headers.contains("accept-encoding"));
}

TEST_F(ReleaseClientTest, GameTextIsFormEncoded) {
  answer(test::latest_release_body("x", "waiting", std::nullopt));
  ASSERT_TRUE(fetch_latest_release(release_endpoint(manager()), "1.35 a/b+ü~*"));
  // A space becomes +, so a real + has to be sent as %2B or it would be read back as a space. The
  // ü is two bytes in UTF-8, C3 BC, and each is escaped by itself; the * stays as it is.
  EXPECT_EQ(server.requests().at(0).target, "/api/modpack/releases/latest?game=1.35+a%2Fb%2B%C3%BC%7E*");
  EXPECT_EQ(server.requests().at(0).query.at("game"), "1.35 a/b+ü~*");
}

TEST_F(ReleaseClientTest, EveryAttachedReleaseIsVerified) {
  // "waiting" with a release still checks it; a bad one fails the whole call.
  Release r = signed_release();
  // Changed after signing, so the signature no longer fits the content.
  r.version = "2.4.1";
  answer(test::latest_release_body("1.35.0.1", "waiting", r));
  auto latest = fetch_latest_release(release_endpoint(manager()), "1.35.0.1");
  ASSERT_FALSE(latest);
  EXPECT_EQ(error_code(latest.error()), ErrorCode::SignatureInvalid);

  // A release without any signature is refused as well, with a text that tells it from a wrong
  // one.
  r.signature.reset();
  answer(test::latest_release_body("1.35.0.1", "compatible", r));
  latest = fetch_latest_release(release_endpoint(manager()), "1.35.0.1");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text(), "release signature: missing");

  // The built-in key never accepts a test signature.
  manager().release_public_key = std::string(RELEASE_PUBLIC_KEY);
  answer(test::latest_release_body("1.35.0.1", "compatible", signed_release()));
  EXPECT_EQ(error_code(fetch_latest_release(release_endpoint(manager()), "1.35.0.1").error()), ErrorCode::SignatureInvalid);

  // Without a release there is nothing to check.
  answer(R"({"game":"1.35.0.1","status":"compatible"})");
  latest = fetch_latest_release(release_endpoint(manager()), "1.35.0.1");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->release);
}

TEST_F(ReleaseClientTest, FailuresAreHttpErrors) {
  // The 404 row has a well-formed body, so the status alone must decide. 304 is not in the error
  // range and fails on its empty body instead. A byte-order mark is refused here, although a
  // catalog may start with one. The last row has a release that lacks most of its fields.
  const std::pair<int, std::string> cases[] = {
      {404, test::latest_release_body("g", "waiting", std::nullopt)},
      {500, ""},
      {304, ""},
      {200, "not json"},
      {200, "\xEF\xBB\xBF{\"game\":\"g\",\"status\":\"waiting\"}"},
      {200, R"({"game":"g","status":"waiting","release":{"version":"1"}})"},
  };
  for (const auto& [status, body] : cases) {
    answer(body, status);
    auto latest = fetch_latest_release(release_endpoint(manager()), "1.35.0.1");
    ASSERT_FALSE(latest) << status << " " << body;
    EXPECT_EQ(error_code(latest.error()), ErrorCode::Http) << latest.error().text();
  }
  answer("", 404);
  // The status has to appear in the text, since the code is Http for all of these failures.
  EXPECT_NE(fetch_latest_release(release_endpoint(manager()), "1").error().text().find("404"), std::string::npos);
  // A status outside 400 to 599 is read as a reply.
  answer(R"({"game":"g","status":"waiting"})", 203);
  EXPECT_TRUE(fetch_latest_release(release_endpoint(manager()), "1"));
}

TEST_F(ReleaseClientTest, RepliesAreReadUpToTheirCap) {
  const std::string path = "/api/modpack/releases/latest";
  // Valid JSON padded with white space to the cap, then one byte more.
  std::string reply = R"({"game":"g","status":"waiting"})";
  // The reply is 31 bytes long and the cap 1,048,576, so 1,048,545 spaces fill it exactly. JSON
  // allows white space after the value, so the text stays valid.
  std::string at_cap = reply + std::string(kMaxReleaseReplyBytes - reply.size(), ' ');
  // Without an announced length the client can only count what arrives, here in 16 chunks of 64
  // KiB.
  server.reply(path, TestReply::ok(at_cap).without_length().in_chunks(64 * 1024));
  auto latest = fetch_latest_release(release_endpoint(manager()), "1");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->game, "g");

  // The same limit met in three ways: passed by one byte while reading, announced too long in
  // advance, and a body that never ends.
  const std::pair<const char*, TestReply> too_long[] = {
      {"one byte over", TestReply::ok(at_cap + " ").without_length()},
      {"announced over", TestReply::ok(at_cap + " ")},
      {"endless", TestReply::ok(std::string(64 * 1024, ' ')).without_length().repeated_forever()},
  };
  for (const auto& [what, body] : too_long) {
    server.reply(path, body);
    auto started = std::chrono::steady_clock::now();
    latest = fetch_latest_release(release_endpoint(manager()), "1");
    ASSERT_FALSE(latest) << what;
    EXPECT_EQ(error_code(latest.error()), ErrorCode::Http) << what;
    EXPECT_NE(latest.error().text().find("longer than 1048576 bytes"), std::string::npos) << latest.error().text();
    // The endless body would never finish by itself, so a quick return shows that reading stops at
    // the cap.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << what;
  }

  // An error status is reported as such, its endless body unread.
  server.reply(path, TestReply::with_status(503, "busy ").without_length().repeated_forever());
  latest = fetch_latest_release(release_endpoint(manager()), "1");
  ASSERT_FALSE(latest);
  EXPECT_NE(latest.error().text().find("503"), std::string::npos) << latest.error().text();
}

TEST_F(ReleaseClientTest, RedirectsStayOnTheServiceSide) {
  answer(R"({"game":"g","status":"waiting"})");
  // Takes the place of the reply set above. The target lies under /api, the path of the configured
  // address, so it is followed.
  server.redirect("/api/modpack/releases/latest", "/api/moved");
  server.reply("/api/moved", TestReply::ok(R"({"game":"moved","status":"waiting"})"));
  auto latest = fetch_latest_release(release_endpoint(manager()), "1");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->game, "moved");

  // Same server and port, but outside /api, and that is enough for a refusal.
  server.redirect("/api/modpack/releases/latest", "/elsewhere");
  latest = fetch_latest_release(release_endpoint(manager()), "1");
  ASSERT_FALSE(latest);
  EXPECT_EQ(error_code(latest.error()), ErrorCode::Http);
  EXPECT_NE(latest.error().text().find("redirect to an untrusted host"), std::string::npos);
  // Refused before anything is sent, not after the answer came back.
  EXPECT_EQ(server.request_count("/elsewhere"), 0u);
}

TEST(ReleaseClientAddressTest, UnusableAddressIsAnHttpError) {
  for (const char* url : {"not a url", "ftp://127.0.0.1:9"}) {
    // The address is not refused when the manager is made; the lookup reports it, so callers have
    // one place to handle it.
    test::ScopedEnv api("VELKARO_API_URL", url);
    auto fixture = test::make_test_manager();
    auto latest = fetch_latest_release(release_endpoint(*fixture->manager), "1");
    ASSERT_FALSE(latest) << url;
    EXPECT_EQ(error_code(latest.error()), ErrorCode::Http) << url;
  }
}

// The configured address has no path of its own here, so the request goes to /modpack directly and
// not below /api.
TEST(ReleaseClientHttpsTest, ServiceOnItsOwnDomain) {
  test::TestServer server(test::TestServer::Scheme::Https);
  test::TestSigningKey key;
  Release r;
  r.version = "3";
  key.sign_release(r);
  server.reply("/modpack/releases/latest", TestReply::ok(test::latest_release_body("g", "compatible", r)));
  test::ScopedEnv api("VELKARO_API_URL", "https://api.durnevaro.ru");
  // The URL keeps the service's own domain while the transport leads to the local HTTPS server's
  // port.
  auto fixture = test::make_test_manager(test::transport_to(server.port()));
  fixture->manager->release_public_key = key.public_key_base64();
  auto latest = fetch_latest_release(release_endpoint(*fixture->manager), "1.35.0.0");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->release->version, "3");
}

}  // namespace
}  // namespace velkaro

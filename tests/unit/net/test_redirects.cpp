/*
 * Checks which redirects a client follows, how many, and within what time. Each test builds a
 * client around a redirect policy, registers hops on a local server and downloads the first one.
 * The server's request log then shows whether a refused target was contacted at all. The release
 * policy is built from a base URL, the download policy takes no argument, and an empty policy
 * turns following off.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/downloads.h"
#include "net/redirect_policy.h"
#include "support/test_manager.h"
#include "support/test_pki.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using test::TestReply;

// By default the policy alone limits a chain, as 300 seconds is far more than these tests need;
// the deadline test passes its own timeout.
std::shared_ptr<HttpClient> redirecting_client(RedirectPolicy policy, std::optional<HttpTransportOverride> transport = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
  return *HttpClient::create({"Durnevaro manager/0.1.0", timeout, std::move(transport), std::move(policy)});
}

// /hop1 -> /hop2 -> ... -> /hop<n> -> /file
void chain(test::TestServer& server, int hops, const std::string& prefix = "") {
  // Odd hops answer 302 and even ones 301, so both statuses are followed in one chain. The last
  // hop points at the file: with 4 hops, /hop4 leads to /file.
  for (int i = 1; i <= hops; ++i) {
    server.redirect(fmt::format("{}/hop{}", prefix, i),
                    i == hops ? prefix + "/file" : fmt::format("{}/hop{}", prefix, i + 1), i % 2 ? 302 : 301);
  }
  server.reply(prefix + "/file", TestReply::ok("content"));
}

TEST(RedirectTest, FollowsFourAndRefusesTheFifth) {
  test::TestServer server;
  auto http = redirecting_client(release_redirect_policy(server.base_url()));
  chain(server, 4);
  auto body = download_bytes(*http, server.base_url() + "/hop1", std::nullopt, 100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "content");

  // Registering the chain again replaces the old answers, so /hop4 now leads to /hop5 instead of
  // /file.
  chain(server, 5);
  // Without this the requests of the first download would be included in the counts below.
  server.clear_requests();
  body = download_bytes(*http, server.base_url() + "/hop1", std::nullopt, 100);
  ASSERT_FALSE(body);
  EXPECT_EQ(error_code(body.error()), ErrorCode::Http);
  EXPECT_NE(body.error().text().find("too many redirects"), std::string::npos) << body.error().text();
  EXPECT_EQ(server.request_count("/file"), 0u);
  // /hop1 to /hop5 are each requested once; the fifth redirect is refused after its answer is
  // read, before its target is contacted.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(RedirectTest, EveryHopIsTested) {
  test::TestServer server;
  test::TestServer other;
  // The base includes /api, so a redirect on the same host also has to stay under that path.
  auto http = redirecting_client(release_redirect_policy(server.base_url() + "/api"));
  // Relative and absolute Location values under the base are followed.
  server.redirect("/api/a", "b?x=1");
  server.redirect("/api/b", server.base_url() + "/api/c");
  server.reply("/api/c", TestReply::ok("c"));
  EXPECT_EQ(download_bytes(*http, server.base_url() + "/api/a", std::nullopt, 10).value_or("?"), "c");

  // A later hop that leaves the service side stops the request before it is made.
  server.redirect("/api/c", other.base_url() + "/api/c");
  auto body = download_bytes(*http, server.base_url() + "/api/a", std::nullopt, 10);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("redirect to an untrusted host"), std::string::npos) << body.error().text();
  // The empty log shows that the refusal came before any request to the other server, not after
  // its answer.
  EXPECT_TRUE(other.requests().empty());

  // A target outside http and https is a redirect like any other, refused by the policy.
  for (const char* target : {"ftp://127.0.0.1/api/c", "file:///etc/hostname"}) {
    server.redirect("/api/c", target);
    body = download_bytes(*http, server.base_url() + "/api/a", std::nullopt, 10);
    ASSERT_FALSE(body) << target;
    EXPECT_EQ(error_code(body.error()), ErrorCode::Http) << target;
    EXPECT_NE(body.error().text().find("redirect to an untrusted host"), std::string::npos) << body.error().text();
  }

  // No policy: the 3xx answer is the response.
  auto plain = redirecting_client({});
  // The redirect's empty body comes back as a success, so a 3xx status is no error by itself; "?"
  // would mean a failure.
  EXPECT_EQ(download_bytes(*plain, server.base_url() + "/api/a", std::nullopt, 10).value_or("?"), "");
}

TEST(RedirectTest, OneDeadlineForAllHops) {
  test::TestServer server;
  for (int i = 1; i <= 3; ++i) {
    server.reply(fmt::format("/slow{}", i),
                 TestReply::with_status(302).header("Location", fmt::format("/slow{}", i + 1)).after(400ms));
  }
  server.reply("/slow4", TestReply::ok("late"));
  // Each hop fits the limit on its own; together they do not.
  auto http = redirecting_client(release_redirect_policy(server.base_url()), {}, 1000ms);
  auto body = download_bytes(*http, server.base_url() + "/slow1", std::nullopt, 10);
  ASSERT_FALSE(body);
  EXPECT_EQ(error_code(body.error()), ErrorCode::Http);
}

TEST(RedirectTest, ReviewedLocationsOverHttps) {
  test::TestServer server(test::TestServer::Scheme::Https);
  // One local server stands in for both hosts, since the override sends each connection to its
  // port.
  auto http = redirecting_client(download_redirect_policy(), test::transport_to(server.port()));
  const std::string release = "/durnevaro/mod-libraries/releases/download/v1/lib.wotmod";
  const std::string asset = "/github-production-release-asset-2e65be/1/2";
  server.redirect(release, "https://objects.githubusercontent.com" + asset);
  server.reply(asset, TestReply::ok("library"));
  auto body = download_bytes(*http, "https://github.com" + release, 7, 100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "library");
  // Index 1 is the request after the redirect. Its Host header must name the new host, the only
  // sign of the change on a shared server.
  EXPECT_EQ(server.requests().at(1).headers.at("host"), "objects.githubusercontent.com");

  // Each target breaks one part of the rule: the path, the scheme, the port, and last the host,
  // which belongs to the release side and is not accepted by this policy.
  for (const std::string& target : std::vector<std::string>{
           "https://objects.githubusercontent.com/elsewhere", "http://objects.githubusercontent.com" + asset,
        "https://objects.githubusercontent.com:8443" + asset, "https://cdn.durnevaro.ru" + asset}) {
    server.redirect(release, target);
    body = download_bytes(*http, "https://github.com" + release, std::nullopt, 100);
    ASSERT_FALSE(body) << target;
    EXPECT_NE(body.error().text().find("redirect to an untrusted host"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace velkaro

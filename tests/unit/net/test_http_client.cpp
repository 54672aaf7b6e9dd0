#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "net/downloads.h"
#include "net/redirect_policy.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using test::TestReply;

std::shared_ptr<HttpClient> client(const test::TestServer& server) {
  return *HttpClient::create(
      {"Durnevaro manager/0.1.0", std::chrono::seconds(30), std::nullopt, release_redirect_policy(server.base_url())});
}

TEST(HttpClientTest, RequestsOneAfterAnotherShareAConnection) {
  test::TestServer server(test::TestServer::Scheme::Http, 100);
  for (int i = 0; i < 4; ++i) server.reply(fmt::format("/f{}", i), TestReply::ok(std::string(100'000 + i, 'a' + i)));
  server.redirect("/moved", "/f0");
  auto http = client(server);
  for (const char* path : {"/f0", "/f1", "/moved", "/f2", "/f3"}) {
    auto body = download_bytes(*http, server.base_url() + path, std::nullopt, 1'000'000);
    ASSERT_TRUE(body) << path << ": " << body.error().text();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Redirect hops included: an empty redirect body leaves the connection usable.
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port) << r.path;

  // A transfer cut short (too large) closes its connection; the next request still works.
  auto cut = download_bytes(*http, server.base_url() + "/f1", std::nullopt, 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(download_bytes(*http, server.base_url() + "/f3", std::nullopt, 1'000'000).value_or("").size(), 100'003u);
}

TEST(HttpClientTest, SharedByConcurrentTasks) {
  test::TestServer server(test::TestServer::Scheme::Http, 100);
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  for (int t = 0; t < kThreads; ++t) {
    server.reply(fmt::format("/t{}", t),
                 TestReply::ok(std::string(50'000 + t, static_cast<char>('a' + t))).in_chunks(7000));
  }
  server.redirect("/hop", "/t0");
  auto http = client(server);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string path = t == 0 ? "/hop" : fmt::format("/t{}", t);
      for (int i = 0; i < kEach; ++i) {
        auto body = download_bytes(*http, server.base_url() + path, 50'000 + t, 1'000'000);
        if (!body) {
          failures[t] = body.error().text();
        } else if (*body != std::string(50'000 + t, static_cast<char>('a' + t))) {
          failures[t] = "wrong body";
        }
        if (!failures[t].empty()) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
  // Each task kept to few connections rather than one per request.
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remote_port);
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

}  // namespace
}  // namespace velkaro

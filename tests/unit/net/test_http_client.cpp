/*
 * Checks how one HttpClient reuses connections across requests, over plain HTTP, over TLS and from
 * several threads, and when it must drop one. TestServer records the remote port of each request,
 * so equal ports mean a shared connection. RawServer writes exact bytes on a socket instead, which
 * allows replies with broken framing or unasked data, and it counts the connections it accepts.
 * The later tests follow each bad reply with an ordinary request on the same client, which has to
 * return "good" and not the leftover bytes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "net/downloads.h"
#include "net/redirect_policy.h"
#include "support/test_pki.h"
#include "support/test_server.h"

namespace velkaro {
namespace {

using test::TestReply;

// Follows redirects under the server's own base URL. The result of create is dereferenced
// unchecked, so the options given here must be valid.
std::shared_ptr<HttpClient> client(const test::TestServer& server) {
  return *HttpClient::create(
      {"Durnevaro manager/0.1.0", std::chrono::seconds(30), std::nullopt, release_redirect_policy(server.base_url())});
}

TEST(HttpClientTest, RequestsOneAfterAnotherShareAConnection) {
  test::TestServer server(test::TestServer::Scheme::Http, 100);
  // Length and letter both depend on i, so a body delivered for the wrong path can be told apart:
  // /f3 is 100'003 times 'd'.
  for (int i = 0; i < 4; ++i) server.reply(fmt::format("/f{}", i), TestReply::ok(std::string(100'000 + i, 'a' + i)));
  server.redirect("/moved", "/f0");
  auto http = client(server);
  for (const char* path : {"/f0", "/f1", "/moved", "/f2", "/f3"}) {
    auto body = download_bytes(*http, server.base_url() + path, std::nullopt, 1'000'000);
    ASSERT_TRUE(body) << path << ": " << body.error().text();
  }
  auto requests = server.requests();
  // Five downloads make six requests, because /moved is answered first and then leads to /f0.
  ASSERT_EQ(requests.size(), 6u);
  // Redirect hops included: an empty redirect body leaves the connection usable.
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port) << r.path;

  // A transfer cut short (too large) closes its connection; the next request still works.
  auto cut = download_bytes(*http, server.base_url() + "/f1", std::nullopt, 10);
  // The body of /f1 has 100'001 bytes against a maximum of 10, so most of it is still unread when
  // the download is given up.
  ASSERT_FALSE(cut);
  EXPECT_EQ(download_bytes(*http, server.base_url() + "/f3", std::nullopt, 1'000'000).value_or("").size(), 100'003u);
}

// Kept TLS connections are reused too: what TLS itself sends after a handshake does
// not count as bytes a server wrote unasked.
TEST(HttpClientTest, RequestsOverTlsShareAConnection) {
  test::TestServer server(test::TestServer::Scheme::Https, 100);
  server.reply("/f", TestReply::ok("tls"));
  // The URL below names a public host, while the transport override leads the connection to the
  // local server's port.
  auto http = *HttpClient::create({"Durnevaro manager/0.1.0", std::chrono::seconds(30), test::transport_to(server.port()), {}});
  for (int i = 0; i < 3; ++i) {
    auto body = download_bytes(*http, "https://cdn.durnevaro.ru/f", std::nullopt, 100);
    ASSERT_TRUE(body) << body.error().text();
    // The pause lets bytes that TLS sends after the handshake reach the idle connection before the
    // next request looks at it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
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
  // One slot per thread, so the threads write without a lock; the slots are read only after the
  // joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread 0 goes through the redirect to /t0 and expects the same body as a direct request,
      // so hops are mixed in with the concurrent traffic.
      std::string path = t == 0 ? "/hop" : fmt::format("/t{}", t);
      for (int i = 0; i < kEach; ++i) {
        // The expected size differs per thread: thread 3 accepts only 50'003 bytes, so a response
        // handed to the wrong thread fails here or in the comparison below.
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
  // The bound is 6 * 20 / 2 = 60 ports. The server sees 140 requests, since each of thread 0's 20
  // downloads takes two, so a connection per request would go far beyond it.
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

// A keep-alive HTTP/1.1 server on a raw socket that answers each path with the bytes
// given for it ("good" for any other), then, after a pause, the late bytes given for it
// on the same connection unasked, and closes the connection where its reply says so.
class RawServer {
 public:
  // The bytes of now and late go out exactly as written, so they must include the status line and
  // headers. An empty late skips the pause, and close ends the connection after both are sent.
  struct Reply {
    std::string now;
    std::string late = {};
    bool close = false;
  };

  // The port stays zero in the bind, so the system picks a free one, and getsockname reads it back
  // for url(). The thread starts last, when the listener and the port are set.
  explicit RawServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
    // Connections are served one at a time: a second one waits in the listen queue until the
    // client closes the first or a reply with close ends it.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        serve(c);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread blocked in accept, which then fails and ends the loop. A
  // connection still being served holds up the join until its peer closes it, so the tests declare
  // the client after the server and it is destroyed first.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int connections() const { return connections_; }

 private:
  void serve(int c) {
    std::string received;
    char buffer[4096];
    for (;;) {
      std::size_t end;
      // A request may arrive in several pieces, so bytes are gathered up to the blank line that
      // ends the headers. Request bodies are not handled.
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      // The path lies between the first two spaces: in "GET /f HTTP/1.1" from is 4 and the next
      // space is at 6, which leaves "/f".
      const std::size_t from = received.find(' ') + 1;
      const std::string path = received.substr(from, received.find(' ', from) - from);
      // Only this request is removed, the 4 being the blank line's length; bytes of a following
      // request stay for the next round.
      received.erase(0, end + 4);
      auto known = replies_.find(path);
      const Reply reply = known != replies_.end() ? known->second
                                                  : Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"};
      send_all(c, reply.now);
      if (!reply.late.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_all(c, reply.late);
      }
      if (reply.close) return;
    }
  }
  static void send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL keeps a client that
      // has already hung up from killing the test process with SIGPIPE.
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::map<std::string, Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::shared_ptr<HttpClient> client(const RawServer& server) {
  return *HttpClient::create(
      {"Durnevaro manager/0.1.0", std::chrono::seconds(10), std::nullopt, release_redirect_policy(server.url(""))});
}

// What a server writes on an idle connection is no answer to the next request: that
// connection is never used again.
TEST(HttpClientTest, AnIdleConnectionWithUnreadBytesIsNotReused) {
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood";
  const std::string lates[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL",                             // more than announced, late
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",  // then closed
  };
  for (const auto& late : lates) {
    // Only the 408 reply contains "close", so the first case leaves the idle connection open and
    // the second closes it after the late bytes.
    RawServer server({{"/first", {good, late, late.find("close") != std::string::npos}}});
    auto http = client(server);
    ASSERT_EQ(download_bytes(*http, server.url("/first"), std::nullopt, 100).value_or(""), "good");
    // Longer than the server's pause of 100 ms, so the late bytes are waiting on the connection
    // before the next request starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto next = download_bytes(*http, server.url("/f"), std::nullopt, 100);
    ASSERT_TRUE(next) << late << next.error().text();
    EXPECT_EQ(*next, "good") << late;
    // One connection for /first and a new one for /f; a count of 1 would mean the tainted
    // connection was used again.
    EXPECT_EQ(server.connections(), 2) << late;
    // The fresh connection stays in use.
    EXPECT_EQ(download_bytes(*http, server.url("/f"), std::nullopt, 100).value_or(""), "good");
    EXPECT_EQ(server.connections(), 2) << late;
  }
}

// A reply that breaks its own framing fails or ends where it says, and none of its
// bytes is read as the answer to the request after it on the same client.
TEST(HttpClientTest, BrokenFramingNeverLeaksIntoTheNextResponse) {
  // A complete response of its own, so if it were left on a reused connection it would parse
  // cleanly as the next answer.
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
  // /f has no entry and therefore gets the default "good", both as the target of the two redirects
  // and as the follow-up request.
  RawServer server({
      {"/excess", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + evil}},
      {"/redirect_body", {"HTTP/1.1 302 Found\r\nLocation: /f\r\nContent-Length: 300000\r\n\r\n" + std::string(300'000, 'R')}},
      {"/redirect_excess", {"HTTP/1.1 302 Found\r\nLocation: /f\r\nContent-Length: 0\r\n\r\n" + evil}},
      {"/cut", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", {}, true}},
      {"/chunk_cut", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", {}, true}},
      {"/bad_chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nhello\r\n0\r\n\r\n"}},
      {"/no_content", {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n" + evil}},
      {"/error_body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\nHTTP/1.1 200 OK\r\nCo"}},
      {"/too_large", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'b') + "\r\n0\r\n\r\n"}},
  });
  auto http = client(server);
  for (const char* path : {"/excess", "/redirect_body", "/redirect_excess", "/cut", "/chunk_cut", "/bad_chunk",
                           "/no_content", "/error_body", "/too_large"}) {
    // The maximum of 50 lets the short replies through but not /too_large, whose chunk size 64 is
    // hexadecimal for 100 bytes.
    auto broken = download_bytes(*http, server.url(path), std::nullopt, 50);
    // Whether the broken reply fails or yields its own body is left open here; it just must not
    // yield the smuggled one.
    EXPECT_NE(broken.value_or(""), "EVIL") << path;
    auto next = download_bytes(*http, server.url("/f"), std::nullopt, 50);
    // On failure the error text takes the body's place, so the mismatch message shows the reason.
    EXPECT_EQ(next.value_or(next ? "" : next.error().text()), "good") << path;
  }
}

}  // namespace
}  // namespace velkaro

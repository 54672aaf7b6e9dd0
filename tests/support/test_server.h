// A real HTTP or HTTPS server on 127.0.0.1 that each test scripts: a reply per path
// (status, headers, a body sent whole, in chunks or slowly, with or without a length),
// redirects, and a log of the requests it got.
//
//   TestServer server;                                  // http://127.0.0.1:<port>
//   server.reply("/a", TestReply::ok("x").in_chunks(1, 5ms));
//   server.redirect("/old", "/a");                     // 302 with Location
//   server.handle("/b", [](const TestRequest& r) { ... return TestReply{...}; });
//   server.requests();                                 // what arrived, in order
//
// An HTTPS server (TestServer::Scheme::Https) presents the certificate of test_pki(),
// so clients reach it under the reviewed hosts' names through transport_to(port()).
// Paths without a reply answer 404. A connection serves one request unless the server
// is made with more requests per connection (keep-alive).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velkaro::test {

struct TestRequest {
  std::string method;
  std::string path;
  // Path and query as the request line had them.
  std::string target;
  // The decoded query values by name (the first of each).
  std::map<std::string, std::string> query;
  // Names in lower case.
  std::map<std::string, std::string> headers;
  // The client's port: requests on one connection share it.
  int remote_port = 0;
};

struct TestReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent in place of `body` when set, so that large bodies are not copied per request.
  std::shared_ptr<const std::string> shared_body;
  // Content-Length sent: the body's own length unless set; with `chunked` none at all
  // (chunked transfer encoding).
  std::optional<std::uint64_t> announced_length;
  bool chunked = false;
  // The body is sent again and again: without a length it never ends (until the client
  // hangs up or the server stops); with an announced length it fills that length.
  bool repeated = false;
  // The body goes out in pieces of this size (0: one piece) with this pause before each.
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // A pause before the reply starts.
  std::chrono::milliseconds delay{0};
  // A pause after the headers, before the first body byte (cut short when the server stops).
  std::chrono::milliseconds stall{0};

  // Builders: TestReply::ok("body").header("X", "y").in_chunks(4, 10ms).without_length().
  static TestReply ok(std::string body = {}) { return with_status(200, std::move(body)); }
  static TestReply with_status(int status, std::string body = {}) {
    TestReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  TestReply header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  TestReply in_chunks(std::size_t size, std::chrono::milliseconds pause = {}) && {
    chunk_size = size;
    chunk_delay = pause;
    return std::move(*this);
  }
  TestReply without_length() && {
    chunked = true;
    return std::move(*this);
  }
  TestReply repeated_forever() && {
    repeated = true;
    return std::move(*this);
  }
  TestReply announcing(std::uint64_t length) && {
    announced_length = length;
    return std::move(*this);
  }
  TestReply after(std::chrono::milliseconds pause) && {
    delay = pause;
    return std::move(*this);
  }
  TestReply stalling(std::chrono::milliseconds pause) && {
    stall = pause;
    return std::move(*this);
  }
  static TestReply ok_shared(std::shared_ptr<const std::string> body) {
    TestReply r;
    r.shared_body = std::move(body);
    return r;
  }
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

class TestServer {
 public:
  enum class Scheme { Http, Https };

  explicit TestServer(Scheme scheme = Scheme::Http, std::size_t requests_per_connection = 1);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;

  void reply(const std::string& path, TestReply reply);
  void handle(const std::string& path, TestHandler handler);
  // A reply with the status and a Location header.
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<TestRequest> requests() const;
  std::size_t request_count(const std::string& path) const;
  void clear_requests();

 private:
  TestReply answer(const TestRequest& request);
  // Waits for the pause or until the server stops.
  void pause_unless_stopping(std::chrono::milliseconds pause);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::map<std::string, TestHandler> handlers_;
  std::vector<TestRequest> log_;
};

}  // namespace velkaro::test

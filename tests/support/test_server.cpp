/*
 * Runs a scripted web server on its own thread: one catch-all handler logs each request, finds the
 * reply for its path and sends it with the pauses, pieces and length it asks for. The handlers and
 * the log are shared with the test's thread under mutex_, so replies can be changed while the
 * server runs. Body providers read the atomic stop flag without the lock. Shutdown sets that flag
 * and wakes stalled replies before it stops the server and joins the thread.
 */
#include "support/test_server.h"

#include <httplib.h>

#include <stdexcept>

#include "support/test_pki.h"
#include "text/utf8.h"

namespace velkaro::test {

TestServer::TestServer(Scheme scheme, std::size_t requests_per_connection) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const TestPki& pki = test_pki();
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert, pki.server_key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: not valid");
  server_->set_keep_alive_max_count(std::max<std::size_t>(requests_per_connection, 1));
  // As file servers do on kept connections: without it a body that follows its headers
  // waits for the client's delayed acknowledgement.
  if (requests_per_connection > 1) server_->set_tcp_nodelay(true);

  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    TestRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    // try_emplace keeps the value already there, so "a=1&a=2" is recorded as a = 1.
    for (const auto& [name, value] : req.params) request.query.try_emplace(name, value);
    for (const auto& [name, value] : req.headers) request.headers.try_emplace(ascii_lower(name), value);
    request.remote_port = req.remote_port;
    {
      // Logged before the reply is worked out, so a request whose answer is still delayed already
      // counts. The lock ends with this block because answer() takes the same mutex.
      std::lock_guard lock(mutex_);
      log_.push_back(request);
    }
    TestReply reply = answer(request);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);

    // The providers below run after this handler has returned, so they share ownership of the body
    // instead of referring to the local reply.
    std::shared_ptr<const std::string> body =
        reply.shared_body ? reply.shared_body : std::make_shared<const std::string>(std::move(reply.body));
    std::size_t piece = reply.chunk_size == 0 ? std::max<std::size_t>(body->size(), 1) : reply.chunk_size;
    auto delay = reply.chunk_delay;
    // The headers are out before the provider first runs.
    auto stall = std::make_shared<std::chrono::milliseconds>(reply.stall);
    // The first call swaps the pause for zero, so later calls go straight on. The value is shared
    // because copies of this lambda must see the swap.
    auto stall_once = [this, stall] {
      if (stall->count() > 0) pause_unless_stopping(std::exchange(*stall, std::chrono::milliseconds(0)));
    };
    const bool repeated = reply.repeated && !body->empty();
    // Sends one piece from the offset: a body of 10 bytes in pieces of 4 goes out as 4, 4 and 2.
    // When repeated, offset 10 wraps to 0. Returning false ends the connection, which is how an
    // endless body stops with the server.
    auto send_from = [this, body, piece, delay, repeated](std::size_t offset, httplib::DataSink& sink) {
      if (stopping_) return false;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (repeated) offset %= body->size();
      std::size_t n = std::min(piece, body->size() - offset);
      return sink.write(body->data() + offset, n);
    };
    if (reply.chunked) {
      auto offset = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("application/octet-stream",
                                       [body, offset, send_from, piece, stall_once, repeated](
                                           std::size_t, httplib::DataSink& sink) {
                                         stall_once();
                                         // Wrapping before the end test means that a repeated body
                                         // never reaches sink.done().
                                         if (repeated) *offset %= body->size();
                                         if (*offset >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         if (!send_from(*offset, sink)) return false;
                                         *offset += std::min(piece, body->size() - *offset);
                                         return true;
                                       });
      return;
    }
    std::size_t length = reply.announced_length ? static_cast<std::size_t>(*reply.announced_length) : body->size();
    // There is nothing for a provider to send here, so the header is set by hand.
    if (length == 0) {
      res.set_header("Content-Length", "0");
      return;
    }
    // A length above the body's cuts the connection after the body: a short read.
    res.set_content_provider(length, "application/octet-stream",
                             [body, send_from, stall_once, repeated](std::size_t offset, std::size_t,
                                                                     httplib::DataSink& sink) {
                               stall_once();
                               if (offset >= body->size() && !repeated) return false;
                               return send_from(offset, sink);
                             });
  });

  // Bound before the thread starts, so port() is known as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits for the listening loop to start, in up to 2000 sleeps of 1 ms.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    // Set under the mutex so that a stalled reply cannot test the flag, miss the notification and
    // then sleep its whole pause.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const {
  return (scheme_ == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void TestServer::reply(const std::string& path, TestReply reply) {
  handle(path, [reply = std::move(reply)](const TestRequest&) { return reply; });
}

void TestServer::handle(const std::string& path, TestHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void TestServer::redirect(const std::string& path, const std::string& location, int status) {
  reply(path, TestReply::with_status(status).header("Location", location));
}

std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t TestServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // The path excludes the query, so a request for "/a?x=1" counts for "/a".
  for (const auto& r : log_) n += r.path == path ? 1 : 0;
  return n;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void TestServer::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  stop_signal_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

TestReply TestServer::answer(const TestRequest& request) {
  // The handler is copied out and called without the lock, so it may itself call reply() or
  // requests(), and a slow one does not hold up other requests.
  TestHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(request.path);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return TestReply::with_status(404, "not found");
  return handler(request);
}

}  // namespace velkaro::test

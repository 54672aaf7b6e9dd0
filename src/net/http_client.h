// The HTTP client (libcurl): a user agent, a whole-request limit, and redirects followed
// by our own loop so that a client's redirect policy decides on every hop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "net/url.h"

namespace velkaro {

// Asked for every redirect that a response announces, with the target and the URLs
// already visited in this request (the request's own URL first). Nothing: follow;
// a text: stop, and the request fails with it.
using RedirectPolicy =
    std::function<std::optional<std::string>(const Url& target, const std::vector<std::string>& visited)>;

// Where test servers stand in for real hosts: a CA file and libcurl connect-to pairs
// ("host:port:addr:port"). Only test code builds one.
struct HttpTransportOverride {
  std::filesystem::path ca_file;
  std::vector<std::string> connect_to;
};

struct HttpClientConfig {
  std::string user_agent;
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  std::optional<HttpTransportOverride> transport;
  // Without a policy no redirect is followed: the 3xx response is the answer.
  RedirectPolicy redirect_policy;
};

struct HttpResponse {
  long status = 0;
  // The URL that gave this response (the last hop's).
  std::string url;
  // Header names in lower case, in the order received (the last response's only).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;
  // The request, every redirect included, fails when it runs past this instant;
  // unset: the client's own limit from the start of the request.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called with the final response's status, URL and headers and its announced body
  // length (if any) before its body is read; a false answer stops the transfer.
  std::function<bool(const HttpResponse& head, std::optional<std::uint64_t> length)> on_length;
  // Called for every chunk of the final response's body; a false answer stops the transfer.
  std::function<bool(std::string_view)> on_chunk;
};

// Why a transfer ended early.
enum class HttpStop { None, Timeout, Callback };

class ConnectionPool;
struct PooledHandle;

// Safe to share between threads: each request borrows a transfer handle of its own
// from the client's idle ones, and gives it back with its open connection, so one
// caller's requests one after another go over one connection.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET, redirects decided by the policy. With on_chunk set, the body is not collected.
  Result<HttpResponse> get(const HttpRequest& request, HttpStop* stop = nullptr) const;

  const HttpClientConfig& config() const { return config_; }

 private:
  explicit HttpClient(HttpClientConfig config);
  // `handle` is the leased transfer handle with what it knows of its connections.
  Result<HttpResponse> get_one(PooledHandle& handle, const Url& url, const HttpRequest& request,
                               std::chrono::steady_clock::time_point deadline, bool detect_redirect,
                               std::optional<Url>* redirect, HttpStop* stop) const;
  HttpClientConfig config_;
  std::unique_ptr<ConnectionPool> pool_;
};

// The error of a final status from 400 to 599: it names the status and the URL.
AppError http_status_error(const HttpResponse& response);

}  // namespace velkaro

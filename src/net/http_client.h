// The HTTP client (libcurl): a user agent, a whole-request limit, no redirects followed.
// Redirects are followed by the callers' own loop so that every hop can be checked.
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

namespace velkaro {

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
};

struct HttpResponse {
  long status = 0;
  // Header names in lower case, in the order received (the last response's only).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;
  // The request fails when it runs past this instant; unset: the client's own limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called with the announced body length (if any) before the body is read; a false
  // answer stops the transfer.
  std::function<bool(std::optional<std::uint64_t>)> on_length;
  // Called for every chunk of the body; a false answer stops the transfer.
  std::function<bool(std::string_view)> on_chunk;
};

// Why a transfer ended early.
enum class HttpStop { None, Timeout, Callback };

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config);
  ~HttpClient();

  // One GET without following redirects. With on_chunk set, the body is not collected.
  Result<HttpResponse> get(const HttpRequest& request, HttpStop* stop = nullptr) const;

  const HttpClientConfig& config() const { return config_; }

 private:
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}
  HttpClientConfig config_;
};

}  // namespace velkaro

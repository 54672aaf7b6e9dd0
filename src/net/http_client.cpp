#include "net/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "net/connection_pool.h"
#include "net/curl_init.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

// Larger than libcurl's 16 KiB default: fewer callbacks and appends for large bodies.
constexpr long kReceiveBuffer = 256 * 1024;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* curl = nullptr;
  const Url* url = nullptr;
  // Set when redirects are ours to follow: a redirect's body is never read.
  bool detect_redirect = false;
  // The resolved Location of a redirect; a Location that is no URL is not followed.
  std::optional<Url> target;
  bool redirect = false;
  // The final response's headers have ended; what follows is its body (and trailers).
  bool in_body = false;
  bool length_checked = false;
  bool stopped_by_callback = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    return static_cast<std::uint64_t>(length);
  }
  return std::nullopt;
}

bool check_length(Transfer& t) {
  if (t.length_checked) return true;
  t.length_checked = true;
  if (!t.request->on_length) return true;
  if (!t.request->on_length(*t.response, announced_length(t.curl))) {
    t.stopped_by_callback = true;
    return false;
  }
  return true;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.redirect) return 0;  // ends the transfer; the loop goes on with the target
  if (!check_length(t)) return 0;
  std::string_view chunk(data, n);
  if (t.request->on_chunk) {
    if (!t.request->on_chunk(chunk)) {
      t.stopped_by_callback = true;
      return 0;
    }
  } else {
    t.response->body.append(chunk);
  }
  return n;
}

// The end of one response's header block. A redirect that we follow is not the answer;
// the final response is judged here, before any of its body is waited for.
bool end_of_headers(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.response->status = status;
  t.redirect = false;
  t.target.reset();
  if (status < 200) return true;  // informational: the real response follows
  auto location = t.response->header("location");
  if (t.detect_redirect && is_redirect_status(status) && location) {
    if (auto joined = t.url->join(*location)) {
      t.target = std::move(*joined);
      t.redirect = true;
      // A redirect without a body ends by itself and leaves its connection open for the
      // next hop; any other is cut off here.
      return announced_length(t.curl) == std::uint64_t{0};
    }
  }
  t.in_body = true;
  return check_length(t);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.in_body) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.response->headers.clear();  // a new response (after 100 Continue)
    return n;
  }
  if (line == "\r\n" || line == "\n") return end_of_headers(t) ? n : 0;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t.response->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), pool_(std::make_unique<ConnectionPool>()) {}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  init_curl_once();
  // Building a handle once proves that the library works before the client is handed out.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(AppError::http("the HTTP client could not be built"));
  curl_easy_cleanup(probe);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config)));
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const HttpRequest& request, HttpStop* stop) const {
  if (stop) *stop = HttpStop::None;
  // One deadline for the request and every redirect it takes.
  auto deadline = request.deadline.value_or(std::chrono::steady_clock::now() + config_.timeout);
  auto url = Url::parse(request.url);
  if (!url) return std::unexpected(url.error());
  ConnectionPool::Lease curl(*pool_);
  if (curl.get() == nullptr) return std::unexpected(AppError::http("the HTTP client could not be built"));
  std::vector<std::string> visited{url->href()};
  for (;;) {
    std::optional<Url> target;
    auto response =
        get_one(*curl.get(), *url, request, deadline, static_cast<bool>(config_.redirect_policy), &target, stop);
    if (!response || !target) return response;
    if (auto refused = config_.redirect_policy(*target, visited)) {
      return std::unexpected(AppError::http(
          fmt::format("error following redirect for url ({}): {}", utf8_lossy(url->href()), *refused)));
    }
    visited.push_back(target->href());
    *url = std::move(*target);
  }
}

Result<HttpResponse> HttpClient::get_one(PooledHandle& pooled, const Url& url, const HttpRequest& request,
                                         std::chrono::steady_clock::time_point deadline, bool detect_redirect,
                                         std::optional<Url>* redirect, HttpStop* stop) const {
  redirect->reset();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    if (stop) *stop = HttpStop::Timeout;
    return std::unexpected(AppError::http(
        fmt::format("error sending request for url ({}): operation timed out", utf8_lossy(url.href()))));
  }
  CURL* curl = pooled.curl;
  HttpResponse response;
  response.url = url.href();
  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  transfer.curl = curl;
  transfer.url = &url;
  transfer.detect_redirect = detect_redirect;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* connect_to = nullptr;

  curl_easy_setopt(curl, CURLOPT_CURLU, url.handle());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kMaxConnectionsPerHandle);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (config_.transport) {
    if (!config_.transport->ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, config_.transport->ca_file.c_str());
    }
    for (const auto& pair : config_.transport->connect_to) connect_to = curl_slist_append(connect_to, pair.c_str());
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  }

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK && !transfer.redirect) check_length(transfer);  // a response without headers
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  remember_connection(curl, pooled.sockets);
  // Clears every option and the pointers they hold, before the lists go; the open
  // connections stay for the next request.
  curl_easy_reset(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);

  if (transfer.redirect && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
    *redirect = std::move(transfer.target);
    return response;
  }
  if (transfer.stopped_by_callback) {
    if (stop) *stop = HttpStop::Callback;
    return std::unexpected(AppError::http("the transfer was stopped"));
  }
  if (rc != CURLE_OK) {
    if (stop && rc == CURLE_OPERATION_TIMEDOUT) *stop = HttpStop::Timeout;
    return std::unexpected(AppError::http(fmt::format("error sending request for url ({}): {}",
                                                      utf8_lossy(url.href()), curl_easy_strerror(rc))));
  }
  return response;
}

AppError http_status_error(const HttpResponse& response) {
  const char* kind = response.status < 500 ? "client" : "server";
  return AppError::http(
      fmt::format("HTTP status {} error ({}) for url ({})", kind, response.status, utf8_lossy(response.url)));
}

}  // namespace velkaro

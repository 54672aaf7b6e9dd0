#include "net/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  bool length_checked = false;
  bool stopped_by_callback = false;
  CURL* curl = nullptr;
};

bool check_length(Transfer& t) {
  if (t.length_checked) return true;
  t.length_checked = true;
  if (!t.request->on_length) return true;
  curl_off_t length = -1;
  std::optional<std::uint64_t> announced;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    announced = static_cast<std::uint64_t>(length);
  }
  if (!t.request->on_length(announced)) {
    t.stopped_by_callback = true;
    return false;
  }
  return true;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.response->headers.clear();  // a new response (after 100 Continue)
    return n;
  }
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

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  global_init();
  // Building a handle once proves that the library works before the client is handed out.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(AppError::http("the HTTP client could not be built"));
  curl_easy_cleanup(probe);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config)));
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const HttpRequest& request, HttpStop* stop) const {
  if (stop) *stop = HttpStop::None;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(AppError::http("the HTTP client could not be built"));
  HttpResponse response;
  Transfer transfer{&request, &response, false, false, curl};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* connect_to = nullptr;

  auto timeout = config_.timeout;
  if (request.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      curl_easy_cleanup(curl);
      curl_slist_free_all(headers);
      if (stop) *stop = HttpStop::Timeout;
      return std::unexpected(AppError::http("operation timed out"));
    }
    timeout = std::min(timeout, left);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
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
  if (rc == CURLE_OK) check_length(transfer);  // an empty body never reached the write callback
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);

  if (transfer.stopped_by_callback) {
    if (stop) *stop = HttpStop::Callback;
    return std::unexpected(AppError::http("the transfer was stopped"));
  }
  if (rc != CURLE_OK) {
    if (stop && rc == CURLE_OPERATION_TIMEDOUT) *stop = HttpStop::Timeout;
    return std::unexpected(AppError::http(fmt::format("error sending request for url ({}): {}",
                                                      utf8_lossy(request.url), curl_easy_strerror(rc))));
  }
  return response;
}

}  // namespace velkaro

#include "net/downloads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {
namespace {

AppError unexpected_size(std::string_view url) {
  return new_coded_error(ErrorCode::ChecksumMismatch, fmt::format("unexpected size of {}", utf8_lossy(url)));
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Backs the whole pages of a buffer about to be filled in one call: a page first written
// one by one costs far more on some virtual machines. Only a hint; where the system
// cannot, the pages come as they are written.
void prefault(const char* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || size < 2 * page) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

Result<std::string> download_bytes(const HttpClient& client, std::string_view url,
                                   std::optional<std::uint64_t> expected, std::uint64_t maximum) {
  const std::uint64_t limit = expected ? std::min(*expected, maximum) : maximum;
  std::string body;
  bool too_large = false;
  std::optional<AppError> status_error;
  HttpRequest request;
  request.url = std::string(url);
  request.on_length = [&](const HttpResponse& head, std::optional<std::uint64_t> announced) {
    if (head.status >= 400 && head.status <= 599) {
      status_error = http_status_error(head);
      return false;
    }
    if (announced && *announced > limit) {
      too_large = true;
      return false;
    }
    // Within the limit, so the buffer never grows past it; without a length it grows
    // as the chunks arrive.
    if (announced) {
      body.reserve(static_cast<std::size_t>(*announced));
      // Only for the length the caller expects (a package's signed size): an announced
      // length alone does not make us hold memory before the bytes come.
      if (expected && *announced == *expected) prefault(body.data(), static_cast<std::size_t>(*announced));
    }
    return true;
  };
  request.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = client.get(request);
  if (status_error) return std::unexpected(*status_error);
  if (too_large) return std::unexpected(unexpected_size(url));
  if (!response) return std::unexpected(response.error());
  if (expected && body.size() != *expected) return std::unexpected(unexpected_size(url));
  return body;
}

Result<HttpResponse> get_bounded(const HttpClient& client, HttpRequest request, std::uint64_t max_body) {
  std::optional<HttpResponse> error_head;
  std::string body;
  std::string final_url = request.url;
  bool too_large = false;
  request.on_length = [&](const HttpResponse& head, std::optional<std::uint64_t> length) {
    final_url = head.url;
    if (head.status >= 400 && head.status <= 599) {
      error_head = head;
      return false;
    }
    too_large = length && *length > max_body;
    return !too_large;
  };
  request.on_chunk = [&](std::string_view chunk) {
    too_large = chunk.size() > max_body - body.size();
    if (!too_large) body.append(chunk);
    return !too_large;
  };
  auto response = client.get(request);
  if (error_head) return std::move(*error_head);
  if (too_large) {
    return std::unexpected(AppError::http(fmt::format("error reading response body for url ({}): longer than {} bytes",
                                                      utf8_lossy(final_url), max_body)));
  }
  if (response) response->body = std::move(body);
  return response;
}

}  // namespace velkaro

// Size-limited downloads held in memory, and replies read with a cap of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "net/http_client.h"

namespace velkaro {

// A GET of the URL with the client's redirect policy. The limit is the smaller of the
// expected size and the maximum; an announced length above it, a body that grows past
// it, or a total other than the expected size fails with ChecksumMismatch
// "unexpected size of {}" (the URL), before the buffer passes the limit.
Result<std::string> download_bytes(const HttpClient& client, std::string_view url,
                                   std::optional<std::uint64_t> expected, std::uint64_t maximum);

// One GET whose body is collected up to `max_body` bytes, for replies that announce no
// size of their own: an announced length above it, or a body that grows past it, stops
// the transfer and fails as Http, so a server can never make the body outgrow memory.
// The body of a final status 400 to 599 is not read: that response comes back without
// it, for the caller's status error. The request's own on_length and on_chunk are unused.
Result<HttpResponse> get_bounded(const HttpClient& client, HttpRequest request, std::uint64_t max_body);

}  // namespace velkaro

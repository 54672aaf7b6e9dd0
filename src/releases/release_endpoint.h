// The release service as the release functions reach it, handed in by whoever holds the
// manager's state: its address, the HTTP client for it and the key releases are signed with.
#pragma once

#include <string_view>

#include "net/http_client.h"

namespace velkaro {

struct ReleaseEndpoint {
  std::string_view api_url;
  const HttpClient& http;
  std::string_view public_key;
};

}  // namespace velkaro

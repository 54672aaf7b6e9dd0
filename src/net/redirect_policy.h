// The redirect decisions of the two HTTP clients of the manager.
#pragma once

#include <string>

#include "net/http_client.h"

namespace velkaro {

// At most four redirects a request ("too many redirects"); each target must pass
// is_allowed_redirect against the given copy of the service address, else
// "redirect to an untrusted host".
RedirectPolicy release_redirect_policy(std::string api_url);
// The same count; each target must pass is_trusted_download_url.
RedirectPolicy download_redirect_policy();

}  // namespace velkaro

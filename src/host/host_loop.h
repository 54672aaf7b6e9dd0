// The host's loop: the real core and dispatcher on standard input and output. The
// product host runs it as it is; a test host may send the downloads to test servers.
#pragma once

#include <optional>

#include "net/http_client.h"

namespace velkaro {

// Reads requests until standard input ends and returns the exit status. `transport`
// stands test servers in for real hosts; only test code passes one.
int run_host(int argc, char** argv, std::optional<HttpTransportOverride> transport = std::nullopt);

}  // namespace velkaro

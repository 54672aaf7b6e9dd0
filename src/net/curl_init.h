// libcurl's global set-up, done once before the first handle of any kind.
#pragma once

namespace velkaro {

void init_curl_once();

}  // namespace velkaro

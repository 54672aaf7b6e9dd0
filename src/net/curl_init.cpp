/*
 * Runs libcurl's global set-up once, even when several threads call together.
 */
#include "net/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace velkaro {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace velkaro

/*
 * Builds the page's policy: without hashes, scripts fall under default-src 'self'; otherwise an
 * added script-src lists the hashes.
 */
#include "framework_core/app_config.h"

namespace velkaro {

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string policy(kContentSecurityPolicy);
  if (!script_hashes.empty()) {
    policy += "; script-src 'self'";
    for (const auto& hash : script_hashes) policy += " " + hash;
  }
  return policy;
}

}  // namespace velkaro

/*
 * Tests a key against whole names first, then against two prefixes, so "server_url_2" is not
 * private while "send_x" is.
 */
#include "profiles/private_keys.h"

namespace velkaro {

bool is_private_config_key(std::string_view key) {
  static constexpr std::string_view kEqual[] = {
      "server_url",     "bind_code",     "settings_action", "settings_target", "settings_anonymous_stats",
      "share_settings", "upload_replays", "publish_replays",
  };
  for (auto k : kEqual) {
    if (key == k) return true;
  }
  return key.starts_with("send_") || key.starts_with("settings_include_");
}

}  // namespace velkaro

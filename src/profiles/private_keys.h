// The mod pack's private configuration keys: never shared, copied or sent to support.
#pragma once

#include <string_view>

namespace velkaro {

// "server_url", "bind_code", the choices of what is sent and shared, and every key that
// starts with "send_" or "settings_include_"; compared byte for byte.
bool is_private_config_key(std::string_view key);

}  // namespace velkaro

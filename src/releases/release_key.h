// The maker's release key.
#pragma once

#include <string_view>

namespace velkaro {

// The base64 form of the minisign public-key file of the maker's release key. Releases
// are verified against it alone unless the command line names another (--release-public-key).
inline constexpr std::string_view RELEASE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0Q2NUY2Q0FGNUM3NzEzNQpSV1ExY2NmMXl2WmxQYlFaQ2E3S2dwYTE3a0Zydjd5ZDU4QlJQcDJrUWRJekhvclk4c3o1RWFqbAo=";

}  // namespace velkaro

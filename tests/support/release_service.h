// Release records in the release service's JSON form, for test servers that play the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_io.h"
#include "releases/release.h"

namespace velkaro::test {

// Object form with every key; absent optional values as null.
OrderedJson release_json(const Release& release);
// {"game", "status", "release"} as the service answers GET /modpack/releases/latest.
std::string latest_release_body(std::string_view game, std::string_view status, const std::optional<Release>& release);

inline constexpr std::string_view kLatestReleasePath = "/modpack/releases/latest";

}  // namespace velkaro::test

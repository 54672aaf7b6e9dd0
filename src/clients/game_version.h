// Game versions: four unsigned parts, their text form and parsing.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

struct GameVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;

  auto operator<=>(const GameVersion&) const = default;
};

// "v.1.35.0.1 #12345" gives 1.35.0.1, "1.35" gives 1.35.0.0; none when it does not parse.
std::optional<GameVersion> parse_game_version(std::string_view text);
// The four parts in decimal joined by ".".
std::string format_game_version(const GameVersion& version);

}  // namespace velkaro

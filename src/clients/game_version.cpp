/*
 * Turns version text into four numbers and back. Parsing trims the text, drops a leading "v.",
 * cuts it at the first white space or "#", splits the rest at the dots and needs each piece to be
 * a number. One bad piece rejects the whole text.
 */
#include "clients/game_version.h"

#include <vector>

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {
namespace {

// Accepts white space around the digits and one leading "+".
std::optional<std::uint32_t> parse_part(std::string_view piece) {
  std::string trimmed = trim_white_space(piece);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value never grows enough to wrap its 64 bits: 4294967295
    // passes and 4294967296 is refused.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<GameVersion> parse_game_version(std::string_view input) {
  std::string text = trim_white_space(input);
  std::string_view rest = text;
  if (rest.starts_with("v.")) rest.remove_prefix(2);

  // Only what comes before the first white space or "#" counts ("1.36.1 build 7").
  std::u32string cps = utf8_to_code_points(rest);
  std::size_t cut = cps.size();
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'#' || is_unicode_white_space(cps[i])) {
      cut = i;
      break;
    }
  }
  std::string head = code_points_to_utf8(std::u32string_view(cps).substr(0, cut));

  std::vector<std::string_view> pieces;
  std::string_view view = head;
  while (true) {
    auto dot = view.find('.');
    // Empty pieces are kept, so "1..2" yields an empty middle piece that parse_part refuses.
    pieces.push_back(view.substr(0, dot));
    if (dot == std::string_view::npos) break;
    view.remove_prefix(dot + 1);
  }
  if (pieces.size() < 2 || pieces.size() > 4) return std::nullopt;

  // Parts not given stay 0: "1.36" becomes 1.36.0.0.
  std::uint32_t parts[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto part = parse_part(pieces[i]);
    if (!part) return std::nullopt;
    parts[i] = *part;
  }
  return GameVersion{parts[0], parts[1], parts[2], parts[3]};
}

std::string format_game_version(const GameVersion& v) {
  return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.build, v.revision);
}

}  // namespace velkaro

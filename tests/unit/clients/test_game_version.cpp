/*
 * Checks the parsing of version texts into four numbers, the text written back from them, and
 * their order. Parsing either yields a complete GameVersion or nothing, with missing trailing
 * parts set to zero.
 */
#include <gtest/gtest.h>

#include "clients/game_version.h"

namespace velkaro {
namespace {

TEST(GameVersion, ParsesTheForms) {
  // Two to four parts are accepted, after at most one "v." and before a "#" or a space with
  // further text. A plus sign is allowed before digits, a minus is not. 4294967295 is the largest
  // 32-bit unsigned value, so one more is refused rather than wrapped.
  struct Case {
    const char* text;
    std::optional<GameVersion> expected;
  } cases[] = {
      {"v.1.35.0.1 #12345", GameVersion{1, 35, 0, 1}},
      {"1.35", GameVersion{1, 35, 0, 0}},
      {"1.36.1 build 7", GameVersion{1, 36, 1, 0}},
      {"  1.35.0.2#7", GameVersion{1, 35, 0, 2}},
      {"\u00a01.35.0.3\u2003", GameVersion{1, 35, 0, 3}},  // Unicode white space trimmed
      {"+1.+2", GameVersion{1, 2, 0, 0}},
      {"4294967295.0", GameVersion{4294967295u, 0, 0, 0}},
      {"1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"V.1.35", std::nullopt},
      {"", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.+", std::nullopt},
      {"1.2a", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"v.v.1.2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_game_version(c.text), c.expected) << c.text;
  }
}

TEST(GameVersion, TextFormAndOrder) {
  EXPECT_EQ(format_game_version({1, 35, 0, 0}), "1.35.0.0");
  EXPECT_EQ(format_game_version({0, 7, 10, 4294967295u}), "0.7.10.4294967295");
  // Parts are compared from the left, so 34 against 35 decides and the later nines do not count.
  EXPECT_LT((GameVersion{1, 34, 9, 9}), (GameVersion{1, 35, 0, 0}));
  EXPECT_LT((GameVersion{1, 35, 0, 0}), (GameVersion{1, 35, 0, 1}));
  EXPECT_LT((GameVersion{1, 99, 0, 0}), (GameVersion{2, 0, 0, 0}));
}

}  // namespace
}  // namespace velkaro

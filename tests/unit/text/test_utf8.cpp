#include <string>

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace velkaro {
namespace {

TEST(Utf8, ValidityAtEveryPlaceOfALongText) {
  // Long ASCII runs are checked a word at a time: a bad or cut sequence must be found
  // wherever it falls against those words, and good ones must pass.
  const std::string bad[] = {"\xFF", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"};
  const std::string good[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xD0\x96"};
  for (std::size_t at = 0; at < 20; ++at) {
    for (std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
      for (const auto& b : bad) {
        std::string text = std::string(at, 'a') + b + std::string(tail, 'z');
        EXPECT_FALSE(is_valid_utf8(text)) << at << " " << tail;
      }
      for (const auto& g : good) {
        std::string text = std::string(at, 'a') + g + std::string(tail, 'z') + g;
        EXPECT_TRUE(is_valid_utf8(text)) << at << " " << tail;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(64, '\x7F')));
}

// UTF-16 bytes decode as the code units they spell, whatever falls next to ASCII runs:
// pairs, lone halves of a pair, a NUL, a unit whose low byte is ASCII, a dangling byte.
TEST(Utf8, Utf16BytesDecodeAsTheirUnits) {
  const std::u16string cases[] = {
      u"",
      u"plain ascii",
      u"a\u00E9b",
      u"\u0416\u0416 mid \u20AC",
      u"x\U0001F600y",
      std::u16string(u"hi") + char16_t{0xD83D} + u"lo",
      std::u16string(u"hi") + char16_t{0xDE00} + u"lo",
      std::u16string(1, char16_t{0xD83D}),
      std::u16string(u"a") + char16_t{0} + u"b",
      std::u16string(u"a") + char16_t{0x0141} + char16_t{0x4100} + u"z",
  };
  auto bytes_of = [](const std::u16string& units, bool le) {
    std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : units) {
      char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      out += le ? lo : hi;
      out += le ? hi : lo;
    }
    return out;
  };
  for (const auto& units : cases) {
    for (bool le : {true, false}) {
      for (std::size_t repeat : {std::size_t{1}, std::size_t{3}}) {
        std::u16string text;
        for (std::size_t i = 0; i < repeat; ++i) text += units;
        const std::string bytes = bytes_of(text, le);
        EXPECT_EQ(whatwg_decode(bytes), utf16_to_utf8(text)) << le << " " << text.size();
        EXPECT_EQ(whatwg_decode(bytes + "A"), utf16_to_utf8(text) + "\xEF\xBF\xBD") << le << " " << text.size();
      }
    }
  }
}

}  // namespace
}  // namespace velkaro

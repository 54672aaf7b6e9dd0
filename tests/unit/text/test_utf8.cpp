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

}  // namespace
}  // namespace velkaro

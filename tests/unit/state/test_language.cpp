// The language of the tray and the notifications.
#include <gtest/gtest.h>

#include "state/language.h"

namespace velkaro {
namespace {

TEST(EffectiveLanguage, SettingFirstThenThePreferredLanguage) {
  struct Case {
    Language setting;
    std::optional<std::string> preferred;
    TextLanguage expected;
  };
  // The setting wins outright when it names a language; only Auto looks at the preferred tag.
  // There "RU" shows that case does not matter and "r" that one letter is too short, while a
  // missing or empty tag gives Russian, not English.
  const Case cases[] = {
      {Language::Ru, "en-US", TextLanguage::Russian}, {Language::En, "ru-RU", TextLanguage::English},
      {Language::Auto, "ru-RU", TextLanguage::Russian}, {Language::Auto, "RU", TextLanguage::Russian},
      {Language::Auto, "en-US", TextLanguage::English}, {Language::Auto, "uk-UA", TextLanguage::English},
      {Language::Auto, "r", TextLanguage::English},     {Language::Auto, std::nullopt, TextLanguage::Russian},
      {Language::Auto, "", TextLanguage::Russian},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_for(c.setting, c.preferred), c.expected) << c.preferred.value_or("(none)");
  }
}

}  // namespace
}  // namespace velkaro

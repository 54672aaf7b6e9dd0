// The web view's languages: the page's "auto" must read them as the tray reads the locale.
#include <gtest/gtest.h>

#include "framework_core/web_view_language.h"
#include "platform/folders.h"
#include "state/language.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

using test::ScopedEnv;

// The page's rule for "auto" (pageLanguage in web/src/i18n).
TextLanguage page_auto(const std::string& reported) {
  return reported.empty() || ascii_lower(reported).starts_with("ru") ? TextLanguage::Russian : TextLanguage::English;
}

TEST(WebViewLanguages, FromTheLocaleVariablesAndAgreeingWithTheTray) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
  } cases[] = {
      {"ru_RU:en", std::nullopt, std::nullopt, "en_US.UTF-8", {"ru-RU"}},
      {std::nullopt, "en_GB.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", {"en-GB"}},
      {std::nullopt, std::nullopt, "uk_UA.UTF-8", "ru_RU.UTF-8", {"uk-UA"}},
      {std::nullopt, std::nullopt, std::nullopt, "de_DE@euro", {"de-DE"}},
      {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", {"en"}},
      {std::nullopt, std::nullopt, std::nullopt, "RU", {"RU"}},
      // No locale at all: the tray speaks Russian, and so must the page.
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"ru"}},
      {"", "", "", "", {"ru"}},
      // A single letter is English to the tray; a tag the web view cannot take is
      // replaced by the tray's language.
      {std::nullopt, std::nullopt, std::nullopt, "r", {"r"}},
      {"русский", std::nullopt, std::nullopt, std::nullopt, {"en"}},
      {"ru_RU x", std::nullopt, std::nullopt, std::nullopt, {"ru"}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), d("LANG", c.lang);
    auto preferred = preferred_ui_language();
    auto languages = web_view_languages(preferred);
    std::string shown = preferred.value_or("(none)");
    EXPECT_EQ(languages, c.expected) << shown;
    ASSERT_FALSE(languages.empty()) << shown;
    EXPECT_EQ(page_auto(languages.front()), language_for(Language::Auto, preferred)) << shown;
  }
}

}  // namespace
}  // namespace velkaro

/*
 * Checks how the data folders, interface language, desktop folder and autostart entry follow from
 * environment variables and small files. The tests fix each variable they depend on, with
 * std::nullopt for one that is not set, which is a different case from an empty value. File-based
 * tests work in a temporary folder that serves as the home.
 */
#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/folders.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

using test::ScopedEnv;

TEST(DataRoots, EnvironmentOrTheXdgFolders) {
  ScopedEnv home("HOME", "/home/player");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv state("VELKARO_STATE_ROOT", std::nullopt);
    ScopedEnv roaming("VELKARO_ROAMING_ROOT", std::nullopt);
    auto roots = resolve_data_roots();
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->state_root, "/home/player/.local/share/Durnevaro");
    EXPECT_EQ(roots->roaming_root, "/home/player/.config/Durnevaro");
  }
  {
    // An empty value stays empty: paths then fall under the working folder.
    ScopedEnv state("VELKARO_STATE_ROOT", "");
    ScopedEnv roaming("VELKARO_ROAMING_ROOT", "rel/roam");
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    auto roots = resolve_data_roots();
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->state_root, "");
    EXPECT_EQ(roots->roaming_root, "rel/roam");
    // The default ignores VELKARO_STATE_ROOT, so XDG_DATA_HOME shows here although the resolved
    // root above is empty.
    EXPECT_EQ(default_state_root(), std::filesystem::path("/x/data/Durnevaro"));
  }
  EXPECT_EQ(logs_dir("/s"), "/s/manager/logs");
}

TEST(PreferredLanguage, FromLocaleVariables) {
  struct Case {
    std::optional<std::string> language, lc_all, lang;
    std::optional<std::string> expected;
  } cases[] = {
      {"ru_RU:en", std::nullopt, "en_US.UTF-8", "ru-RU"},
      {std::nullopt, "C.UTF-8", "ru_RU.UTF-8", "en"},
      {"", std::nullopt, "ru_RU.UTF-8@euro", "ru-RU"},
      {std::nullopt, std::nullopt, "POSIX", "en"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), m("LC_MESSAGES", std::nullopt), d("LANG", c.lang);
    EXPECT_EQ(preferred_ui_language(), c.expected);
  }
}

TEST(DesktopFolder, FromUserDirsOrNone) {
  test::TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
  // Neither user-dirs.dirs nor a Desktop folder exists yet, so there is nothing to name.
  EXPECT_FALSE(desktop_dir());
  std::filesystem::create_directories(dir / "Рабочий стол");
  test::write_file(dir / "cfg" / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
  EXPECT_EQ(desktop_dir(), dir / "Рабочий стол");
  // An entry that names the home itself counts as having no desktop folder.
  test::write_file(dir / "cfg" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_FALSE(desktop_dir());
  // An unreadable user-dirs.dirs names nothing: the Desktop folder in the home counts.
  std::filesystem::create_directories(dir / "Desktop");
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(dir / "cfg" / "user-dirs.dirs", kind);
    EXPECT_EQ(desktop_dir(), dir / "Desktop") << test::hostile_name(kind);
  }
}

TEST(Autostart, EntryQuotesTheProgramAndTogglesAFile) {
  test::TempDir dir;
  // The space, the quote and the dollar sign each need care in an Exec line.
  AutostartEntry entry(dir / "autostart" / "ru.durnevaro.manager.desktop", "/opt/my apps/velkaro\"$x");
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
  // Two layers of escaping: quoting puts one backslash before the quote and the dollar sign, and
  // the string rules of desktop files double it. The file therefore holds two backslashes before
  // each.
  EXPECT_NE(entry.entry_text().find("Exec=\"/opt/my apps/velkaro\\\\\"\\\\$x\" --background\n"), std::string::npos);
  EXPECT_NE(entry.entry_text().find("\nIcon=ru.durnevaro.manager\n"), std::string::npos);
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable());  // already off
}

}  // namespace
}  // namespace velkaro

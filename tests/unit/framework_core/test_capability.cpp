// What the page may call: the granted plugin commands and the opener's addresses.
#include <gtest/gtest.h>

#include <string>

#include "framework_core/capability.h"

namespace velkaro {
namespace {

// The window label is compared exactly, so "Main" is refused just like an unrelated window. A new
// command for the page has to be granted and listed here.
TEST(PluginPermissions, OnlyTheCommandsThePageUsesOnTheMainWindow) {
  for (const char* key : {"plugin:dialog|open", "plugin:dialog|save", "plugin:opener|open_url",
                          "plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
                          "plugin:resources|close"}) {
    EXPECT_TRUE(plugin_command_allowed("main", key)) << key;
    EXPECT_FALSE(plugin_command_allowed("other", key)) << key;
    EXPECT_FALSE(plugin_command_allowed("Main", key)) << key;
  }
  // Besides commands that are not granted, these include near misses: a trailing space, a plugin
  // without a command, a name without the plugin prefix and an empty key. None may match by prefix
  // or after trimming.
  for (const char* key : {"plugin:notification|notify", "plugin:autostart|enable", "plugin:deep-link|register",
                          "plugin:window|set_size", "plugin:window|close", "plugin:opener|reveal_item_in_dir",
                          "plugin:fs|read_file", "plugin:updater|install", "plugin:single-instance|x",
                          "plugin:dialog|open ", "plugin:dialog", "get_settings", ""}) {
    EXPECT_FALSE(plugin_command_allowed("main", key)) << key;
  }
}

TEST(OpenUrlAllowList, HttpsToTheListedHostsAndPathsOnly) {
  struct Case {
    const char* url;
    // This is the normalised address, not the text passed in: the host is in lower case and a bare
    // host gains a closing slash, while the query and fragment stay.
    const char* opened;  // nullptr: refused
  };
  // Hosts must match whole, so a listed name with something before or after it is refused, as are
  // a port, a user part and plain http. On the shared code hosts the path counts too and must go
  // below the owner's name. "%2e%2e" acts as "..", so a path that starts under the right owner but
  // climbs out to another is refused.
  const Case cases[] = {
      {"https://durnevaro.ru", "https://durnevaro.ru/"},
      {"https://durnevaro.ru/mod", "https://durnevaro.ru/mod"},
      {"https://DURNEVARO.ru/mod?x=1#top", "https://durnevaro.ru/mod?x=1#top"},
      {"https://docs.durnevaro.ru/a", "https://docs.durnevaro.ru/a"},
      {"https://youtu.be/abc", "https://youtu.be/abc"},
      {"https://www.youtube.com/watch?v=1", "https://www.youtube.com/watch?v=1"},
      {"https://rutube.ru/video/1/", "https://rutube.ru/video/1/"},
      {"https://vk.com/durnevaro", "https://vk.com/durnevaro"},
      {"https://github.com/durnevaro/mod-libraries", "https://github.com/durnevaro/mod-libraries"},
      {"https://raw.githubusercontent.com/durnevaro/x/main/LICENSE",
       "https://raw.githubusercontent.com/durnevaro/x/main/LICENSE"},
      {"https://gitlab.com/durnevaro/mod-mirror", "https://gitlab.com/durnevaro/mod-mirror"},
      // Dot segments are resolved first: what is opened is what was checked.
      {"https://github.com/durnevaro/a/../b", "https://github.com/durnevaro/b"},
      {"http://durnevaro.ru/mod", nullptr},
      {"https://durnevaro.ru.evil.com/x", nullptr},
      {"https://evildurnevaro.ru/", nullptr},
      {"https://m.youtube.com/watch", nullptr},
      {"https://durnevaro.ru:8443/", nullptr},
      {"https://user@durnevaro.ru/", nullptr},
      {"https://durnevaro.ru@evil.com/", nullptr},
      {"https://github.com/someone/x", nullptr},
      {"https://github.com/durnevaro", nullptr},
      {"https://github.com/durnevaro/../someone/x", nullptr},
      {"https://github.com/durnevaro/%2e%2e/someone/x", nullptr},
      {"https://github.com/durnevaro\\..\\someone", nullptr},
      // A "://" in the query must not hide the path of a one-slash URL from the check.
      {"https:/github.com/durnevaro/%2e%2e/someone/x?u=https://y", nullptr},
      {"https:/durnevaro.ru/a\\..\\b#x://y", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto opened = allowed_open_url(c.url);
    if (c.opened == nullptr) {
      EXPECT_FALSE(opened) << c.url << " opened as " << opened.value_or("");
    } else {
      // An address refused by mistake is compared as "(refused)", so the failure shows it next to
      // the expected one and no empty optional is read.
      EXPECT_EQ(opened.value_or("(refused)"), c.opened) << c.url;
    }
  }
}

}  // namespace
}  // namespace velkaro

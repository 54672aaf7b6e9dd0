// The desktop program under a real X server and session bus: the window shows the page,
// a close request only hides it, later starts hand over their links, and the tray's
// "quit" ends the program. Run by run_gui_test.sh inside xvfb-run and dbus-run-session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tray_host.h"
#include "gui/x_display.h"
#include "state/settings.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velkaro::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Дурневаро — менеджер модпака";
std::string g_program;

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> storage;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) storage.push_back(entry);
    }
    for (const auto& [k, v] : env) storage.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_storage = args;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status once it ended within the limit (-1 for a signal).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }
  bool running() { return !wait(0ms).has_value(); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

template <class F>
bool eventually(std::chrono::milliseconds limit, F&& condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The program with its own data roots, the tray host and the display, shared by the
// tests below in their order.
struct Session {
  TempDir dir;
  std::map<std::string, std::string> env;
  TrayHost tray;
  XDisplay x;
  std::unique_ptr<Process> program;
  std::optional<unsigned long> window;
  std::optional<Screenshot> home;
  std::optional<Screenshot> profile_import;

  Session() {
    env = {{"HOME", (dir / "home").string()},
           {"VELKARO_STATE_ROOT", (dir / "state").string()},
           {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
           {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
           {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
           {"LANGUAGE", "en"}};
    fs::create_directories(dir / "home");
    ManagerSettings settings;
    settings.autostart = true;
    settings.autostart_asked = true;
    settings.language = Language::En;
    (void)save_settings(settings_path(dir / "roaming"), settings);
  }

  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), g_program);
    return std::make_unique<Process>(args, env);
  }

  // A picture of the window once the page has painted and holds still.
  std::optional<Screenshot> settled_shot() {
    std::optional<Screenshot> last;
    std::optional<Screenshot> found;
    eventually(30s, [&] {
      auto shot = window ? x.screenshot(*window) : std::nullopt;
      bool painted = shot && shot->share_unlike(14, 14, 16) > 0.01;
      if (painted && last && last->difference(*shot) < 0.001) found = shot;
      last = shot;
      std::this_thread::sleep_for(400ms);
      return found.has_value();
    });
    return found;
  }
};

Session* g_session = nullptr;

class GuiTest : public ::testing::Test {
 protected:
  Session& s() { return *g_session; }
  void need_window() {
    if (!s().window) GTEST_SKIP() << "the window never appeared";
  }
};

TEST_F(GuiTest, WindowAppearsCentredAndShowsThePage) {
  ASSERT_TRUE(s().x.ok()) << "no X display";
  s().program = s().start();
  ASSERT_TRUE(s().program->started());
  ASSERT_TRUE(eventually(40s, [&] {
    s().window = s().x.find_window(kTitle);
    return s().window && s().x.viewable(*s().window);
  })) << "no visible window titled " << kTitle;
  EXPECT_EQ(s().x.size(*s().window), (std::pair{1120, 740}));
  auto [x, y] = s().x.position(*s().window);
  auto [screen_w, screen_h] = s().x.screen_size();
  EXPECT_NEAR(x, (screen_w - 1120) / 2, 2);
  EXPECT_NEAR(y, (screen_h - 740) / 2, 2);

  s().home = s().settled_shot();
  ASSERT_TRUE(s().home) << "the window stayed blank";
  s().home->write_ppm("gui-home.ppm");
  // Text on the page: a good share of pixels away from the window's background colour,
  // and many distinct colours, not one flat fill.
  EXPECT_GT(s().home->share_unlike(14, 14, 16), 0.02);
  EXPECT_GT(s().home->share_unlike(s().home->rgb[0], s().home->rgb[1], s().home->rgb[2]), 0.02);
}

TEST_F(GuiTest, StartRegistersTheLinkSchemeAndTheAutostartEntry) {
  need_window();
  std::string program = fs::canonical(g_program).string();
  std::string link_entry = read_file(s().dir / "home/.local/share/applications/ru.durnevaro.manager.desktop");
  EXPECT_NE(link_entry.find("Exec=\"" + program + "\" %u\n"), std::string::npos) << link_entry;
  EXPECT_NE(link_entry.find("MimeType=x-scheme-handler/durnevaro;"), std::string::npos) << link_entry;
  EXPECT_NE(read_file(s().dir / "home/.config/mimeapps.list")
                .find("x-scheme-handler/durnevaro=ru.durnevaro.manager.desktop"),
            std::string::npos);
  // The settings ask for autostart and the question was answered: the entry starts hidden.
  std::string autostart = read_file(s().dir / "home/.config/autostart/ru.durnevaro.manager.desktop");
  EXPECT_NE(autostart.find("Exec=\"" + program + "\" --background\n"), std::string::npos) << autostart;
}

TEST_F(GuiTest, CloseRequestHidesTheWindowAndTheProgramKeepsRunning) {
  need_window();
  s().x.request_close(*s().window);
  EXPECT_TRUE(eventually(10s, [&] { return !s().x.viewable(*s().window); })) << "the window is still shown";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(s().program->running());
}

TEST_F(GuiTest, SecondStartWithAProfileLinkShowsTheWindowAndThePageFollowsIt) {
  need_window();
  ASSERT_FALSE(s().x.viewable(*s().window));
  auto second = s().start({"durnevaro://profile/DV1.guitest"});
  EXPECT_EQ(second->wait(20s), std::optional<int>(0)) << "the second start did not hand over and end";
  ASSERT_TRUE(eventually(10s, [&] { return s().x.viewable(*s().window); })) << "the window was not shown";
  // The page took the link with take_deep_link and moved to the profile import.
  auto shot = s().settled_shot();
  ASSERT_TRUE(shot);
  shot->write_ppm("gui-profile-link.ppm");
  s().profile_import = shot;
  ASSERT_TRUE(s().home);
  EXPECT_GT(shot->difference(*s().home), 0.005) << "the page did not follow the link";
}

TEST_F(GuiTest, SecondStartWithOpenLinkBringsThePageHome) {
  need_window();
  s().x.request_close(*s().window);
  ASSERT_TRUE(eventually(10s, [&] { return !s().x.viewable(*s().window); }));
  auto second = s().start({"durnevaro://open"});
  EXPECT_EQ(second->wait(20s), std::optional<int>(0));
  ASSERT_TRUE(eventually(10s, [&] { return s().x.viewable(*s().window); })) << "the window was not shown";
  // "deep-link" reached the page, which went back to the home page.
  auto shot = s().settled_shot();
  ASSERT_TRUE(shot && s().home);
  shot->write_ppm("gui-open-link.ppm");
  EXPECT_LT(shot->difference(*s().home), 0.002) << "the page is not back on the home page";
}

TEST_F(GuiTest, TrayOffersItsEntriesAndLeftClickShowsTheWindow) {
  need_window();
  ASSERT_TRUE(s().tray.ready()) << "no watcher on the session bus";
  auto item = s().tray.wait_for_item(20s);
  ASSERT_TRUE(item) << "no tray item registered";
  EXPECT_EQ(s().tray.item_property_text(*item, "Id"), std::optional<std::string>("main"));
  EXPECT_EQ(s().tray.item_property_text(*item, "ToolTip"), std::optional<std::string>("Durnevaro — modpack manager"));
  EXPECT_FALSE(s().tray.item_is_menu(*item)) << "a left click must not open the menu";
  auto entries = s().tray.menu(*item);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Open");
  EXPECT_EQ(entries[1].label, "Check for updates");
  EXPECT_EQ(entries[2].type, "separator");
  EXPECT_EQ(entries[3].label, "Quit");

  s().x.request_close(*s().window);
  ASSERT_TRUE(eventually(10s, [&] { return !s().x.viewable(*s().window); }));
  ASSERT_TRUE(s().tray.activate(*item));
  EXPECT_TRUE(eventually(10s, [&] { return s().x.viewable(*s().window); })) << "left click did not show the window";
}

TEST_F(GuiTest, TrayQuitEndsTheProgramWithStatusZero) {
  need_window();
  auto item = s().tray.wait_for_item(20s);
  ASSERT_TRUE(item);
  auto entries = s().tray.menu(*item);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(s().tray.click_entry(*item, entries[3].id));
  EXPECT_EQ(s().program->wait(20s), std::optional<int>(0));
}

TEST_F(GuiTest, BackgroundStartWithALinkKeepsTheWindowHiddenUntilTheTrayShowsIt) {
  need_window();
  ASSERT_FALSE(s().program->running()) << "the first program still runs";
  auto background = s().start({"--background", "durnevaro://profile/DV1.guitest"});
  // Its tray item is the second one our watcher sees: by then the setup has run.
  auto item = s().tray.wait_for_item(30s, 1);
  ASSERT_TRUE(item) << "the background start registered no tray item";
  std::this_thread::sleep_for(2s);
  auto window = s().x.find_window(kTitle);
  EXPECT_FALSE(window && s().x.viewable(*window)) << "the window was shown";
  ASSERT_TRUE(s().tray.activate(*item));
  EXPECT_TRUE(eventually(10s, [&] {
    window = s().x.find_window(kTitle);
    return window && s().x.viewable(*window);
  })) << "the tray did not show the window";
  // The link of the start was pending; the page took it when it loaded.
  s().window = window;
  auto shot = s().settled_shot();
  ASSERT_TRUE(shot && s().profile_import);
  shot->write_ppm("gui-background-link.ppm");
  EXPECT_LT(shot->difference(*s().profile_import), 0.002) << "the page did not take the start's link";
  auto entries = s().tray.menu(*item);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(s().tray.click_entry(*item, entries[3].id));
  EXPECT_EQ(background->wait(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace velkaro::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: test_gui PROGRAM\n");
    return 2;
  }
  velkaro::test::g_program = argv[1];
  velkaro::test::Session session;
  velkaro::test::g_session = &session;
  int status = RUN_ALL_TESTS();
  velkaro::test::g_session = nullptr;
  return status;
}

// The desktop program under a real X server and session bus: the window shows the page,
// a close request only hides it while a tray host shows the icon (and ends the program
// without one), later starts hand over their links, and the tray's "quit" ends the
// program. Run by run_gui_test.sh inside xvfb-run and dbus-run-session.
//
// Nothing here waits a fixed time: every step waits for what it checks (the page's own
// "page ready" line, a window's map state or property, a D-Bus answer, a picture that
// holds still) under a generous limit, so a machine busy with other work only makes it
// slower.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/game_client_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "gui/page_controls.h"
#include "gui/tray_host.h"
#include "gui/x_display.h"
#include "state/settings.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velkaro::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Дурневаро — менеджер модпака";
// The first window and page of a run: WebKit starts its processes and compiles the page.
constexpr auto kFirstStart = 240s;
// Anything after that.
constexpr auto kStep = 120s;
// How long a picture must stay unchanged to count as what the page settled on.
constexpr auto kStill = 1500ms;

std::string g_program;

// A started program with its standard output and error in a file of its own. An
// environment value of nullopt removes the variable.
class Process {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;

  Process(const std::vector<std::string>& args, const Env& env, fs::path output, bool search_path = false)
      : output_(std::move(output)) {
    std::vector<std::string> storage;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) storage.push_back(entry);
    }
    for (const auto& [k, v] : env) {
      if (v) storage.push_back(k + "=" + *v);
    }
    std::vector<char*> envp, argv;
    for (auto& s : storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_storage = args;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    auto spawn = search_path ? posix_spawnp : posix_spawn;
    if (spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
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
  std::string output() const { return fs::exists(output_) ? read_file(output_) : std::string(); }
  // True once the output holds the text (the program's log goes to standard output).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);

 private:
  fs::path output_;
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

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  return eventually(limit, [&] { return output().find(text) != std::string::npos || !running(); }) &&
         output().find(text) != std::string::npos;
}

// The page's own layout is on the screen: the sidebar's deep background down the left
// edge, the main area's background down the right one and the logo's accent strokes in
// the sidebar's corner. Neither GTK's bare window (a flat light grey) nor the web view's
// background before the page paints passes.
// Share of the main area (right of the sidebar) whose colour is unlike the area's own
// top-left margin.
double main_area_share_unlike_its_margin(const Screenshot& shot) {
  constexpr int kLeft = 240;
  if (shot.width <= kLeft + 8 || shot.height <= 8) return 0;
  auto at = [&](int x, int y) { return &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3]; };
  const std::uint8_t* margin = at(kLeft + 4, 4);
  std::size_t unlike = 0, all = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = kLeft; x < shot.width; ++x, ++all) {
      const std::uint8_t* p = at(x, y);
      unlike += std::abs(p[0] - margin[0]) + std::abs(p[1] - margin[1]) + std::abs(p[2] - margin[2]) > 36 ? 1 : 0;
    }
  }
  return static_cast<double>(unlike) / static_cast<double>(all);
}

// The difference of two pictures of the page without their right edge, where the web
// view's overlay scroll bar shows for a moment after the content changed.
double page_difference(const Screenshot& a, const Screenshot& b) {
  constexpr int kScrollBar = 16;
  auto cropped = [](const Screenshot& shot) {
    Screenshot out;
    if (shot.width <= kScrollBar) return shot;
    out.width = shot.width - kScrollBar;
    out.height = shot.height;
    for (int y = 0; y < shot.height; ++y) {
      auto row = shot.rgb.begin() + static_cast<std::ptrdiff_t>(y) * shot.width * 3;
      out.rgb.insert(out.rgb.end(), row, row + static_cast<std::ptrdiff_t>(out.width) * 3);
    }
    return out;
  };
  return cropped(a).difference(cropped(b));
}

bool shows_the_page(const Screenshot& shot) {
  auto near = [&](int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) return false;
    const std::uint8_t* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
    return std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) <= 36;
  };
  int accent = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) accent += near(x, y, 0xff, 0x7a, 0x1a) ? 1 : 0;
  }
  int bottom = shot.height - 40;
  return near(8, 10, 14, 14, 16) && near(8, bottom, 14, 14, 16) && near(shot.width - 8, 10, 24, 24, 27) &&
         near(shot.width - 8, bottom, 24, 24, 27) && accent >= 20;
}

// The line the framework logs when the page has painted its first screen, in that locale.
std::string page_ready(const std::string& locale) { return "page ready in window \"main\" (" + locale + ")"; }

// The program with its own data roots, the tray host and the display, shared by the
// tests below in their order.
struct Session {
  TempDir dir;
  Process::Env env;
  TrayHost tray;
  XDisplay x;
  PageControls controls;
  std::unique_ptr<Process> program;
  std::optional<unsigned long> window;
  std::optional<Screenshot> home;
  std::optional<Screenshot> profile_import;
  int starts = 0;

  Session() {
    env = {{"HOME", (dir / "home").string()},
           {"VELKARO_STATE_ROOT", (dir / "state").string()},
           {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
           {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
           {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
           {"LANGUAGE", "en"}};
    fs::create_directories(dir / "home");
    write_settings(dir / "roaming");
  }

  static void write_settings(const fs::path& roaming) {
    ManagerSettings settings;
    settings.autostart = true;
    settings.autostart_asked = true;
    // The page follows the system language, like the tray.
    settings.language = Language::Auto;
    (void)save_settings(settings_path(roaming), settings);
  }

  // The control once it is there and enabled; what was there instead goes to
  // gui-controls.txt.
  std::optional<ControlBox> control(const std::string& role, const std::string& name) {
    auto box = controls.wait_for(role, name, kStep);
    if (!box) write_file("gui-controls.txt", controls.describe());
    return box;
  }
  void screen_shot(const std::string& file) {
    auto [w, h] = x.screen_size();
    if (auto shot = x.screenshot_of_screen(0, 0, w, h)) shot->write_ppm(file);
  }
  bool click(const std::string& role, const std::string& name) {
    auto box = control(role, name);
    if (box) x.click(box->centre_x(), box->centre_y());
    return box.has_value();
  }

  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), g_program);
    return std::make_unique<Process>(args, env, output_file());
  }

  fs::path output_file() { return dir / ("output-" + std::to_string(++starts) + ".txt"); }

  bool window_viewable(std::chrono::milliseconds limit) {
    return eventually(limit, [&] {
      window = x.find_window(kTitle);
      return window && x.viewable(*window);
    });
  }

  // A picture of the window once it shows the page, holds still and shows what the test
  // waits for.
  // The first picture that shows the page, satisfies `showing` and has stayed still for
  // a while: a page waiting for its data can hold a half-drawn state for a moment on a
  // busy machine.
  std::optional<Screenshot> shot_when(std::function<bool(const Screenshot&)> showing) {
    std::optional<Screenshot> still;
    auto still_since = std::chrono::steady_clock::now();
    std::optional<Screenshot> found;
    eventually(kStep, [&] {
      auto shot = window ? x.screenshot(*window) : std::nullopt;
      auto now = std::chrono::steady_clock::now();
      if (!shot || !still || still->difference(*shot) >= 0.001) {
        still = shot;
        still_since = now;
        return false;
      }
      if (now - still_since >= kStill && shows_the_page(*shot) && showing(*shot)) found = shot;
      return found.has_value();
    });
    // What the window showed instead, for the failure's reader.
    if (!found && still) still->write_ppm("gui-not-matched.ppm");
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
  ASSERT_TRUE(s().window_viewable(kFirstStart)) << "no visible window titled " << kTitle;
  EXPECT_EQ(s().x.size(*s().window), (std::pair{1120, 740}));
  auto [x, y] = s().x.position(*s().window);
  auto [screen_w, screen_h] = s().x.screen_size();
  EXPECT_NEAR(x, (screen_w - 1120) / 2, 2);
  EXPECT_NEAR(y, (screen_h - 740) / 2, 2);

  // The page paints in the language the tray speaks (English by LANGUAGE=en). Until it
  // does, the window shows the page's background colour, never GTK's light grey.
  std::optional<Screenshot> light;
  bool ready = eventually(kFirstStart, [&] {
    auto shot = s().x.screenshot(*s().window);
    if (shot && !light && shot->width > 0 && shot->rgb[0] + shot->rgb[1] + shot->rgb[2] > 3 * 100) light = shot;
    return s().program->output().find(page_ready("en")) != std::string::npos;
  });
  ASSERT_TRUE(ready) << s().program->output();
  if (light) light->write_ppm("gui-before-paint.ppm");
  EXPECT_FALSE(light) << "a light window before the page painted (gui-before-paint.ppm)";
  // The home page's cards are drawn, not only the sidebar beside an empty main area.
  s().home = s().shot_when([](const Screenshot& shot) { return main_area_share_unlike_its_margin(shot) > 0.02; });
  ASSERT_TRUE(s().home) << "the window stayed blank";
  s().home->write_ppm("gui-home.ppm");
  // Text on the page: a good share of pixels away from the window's background colour,
  // and many distinct colours, not one flat fill.
  EXPECT_GT(s().home->share_unlike(14, 14, 16), 0.02);
  EXPECT_GT(s().home->share_unlike(s().home->rgb[0], s().home->rgb[1], s().home->rgb[2]), 0.02);
}

TEST_F(GuiTest, StartInstallsTheIconAndRegistersTheDesktopEntries) {
  need_window();
  std::string program = fs::canonical(g_program).string();
  std::string link_entry = read_file(s().dir / "home/.local/share/applications/ru.durnevaro.manager.desktop");
  EXPECT_NE(link_entry.find("Exec=\"" + program + "\" %u\n"), std::string::npos) << link_entry;
  EXPECT_NE(link_entry.find("MimeType=x-scheme-handler/durnevaro;"), std::string::npos) << link_entry;
  EXPECT_NE(link_entry.find("\nIcon=ru.durnevaro.manager\n"), std::string::npos) << link_entry;
  EXPECT_NE(link_entry.find("\nNoDisplay=true\n"), std::string::npos) << link_entry;
  EXPECT_NE(read_file(s().dir / "home/.config/mimeapps.list")
                .find("x-scheme-handler/durnevaro=ru.durnevaro.manager.desktop"),
            std::string::npos);
  // The settings ask for autostart and the question was answered: the entry starts hidden.
  std::string autostart = read_file(s().dir / "home/.config/autostart/ru.durnevaro.manager.desktop");
  EXPECT_NE(autostart.find("Exec=\"" + program + "\" --background\n"), std::string::npos) << autostart;
  EXPECT_NE(autostart.find("\nIcon=ru.durnevaro.manager\n"), std::string::npos) << autostart;

  // The icon both entries name: the page's logo in the user's hicolor theme.
  fs::path theme = s().dir / "home/.local/share/icons/hicolor";
  EXPECT_EQ(read_file(theme / "scalable/apps/ru.durnevaro.manager.svg"),
            read_file(fs::path(VELKARO_SOURCE_DIR) / "web/icons/ru.durnevaro.manager.svg"));
  for (const char* size : {"16x16", "32x32", "48x48", "256x256"}) {
    EXPECT_TRUE(read_file(theme / size / "apps/ru.durnevaro.manager.png").starts_with("\x89PNG")) << size;
  }

  // The window carries it too: the accent strokes on the dark tile.
  auto icons = s().x.icons(*s().window);
  auto small = std::find_if(icons.begin(), icons.end(), [](const Screenshot& i) { return i.width == 32; });
  ASSERT_NE(small, icons.end()) << icons.size() << " window icons, none of 32 pixels";
  EXPECT_LT(small->share_unlike(0xff, 0x7a, 0x1a), 0.98) << "no accent strokes";
  EXPECT_GT(small->share_unlike(0xff, 0x7a, 0x1a), 0.5) << "no dark tile";
}

TEST_F(GuiTest, CloseRequestHidesTheWindowAndTheProgramKeepsRunning) {
  need_window();
  // Hiding is right only while a tray host shows the icon that brings the window back.
  auto item = s().tray.wait_for_item(kStep);
  ASSERT_TRUE(item) << "no tray item registered";
  s().x.request_close(*s().window);
  EXPECT_TRUE(eventually(kStep, [&] { return !s().x.viewable(*s().window); })) << "the window is still shown";
  // An answer from the program's main loop comes after it handled the close.
  EXPECT_EQ(s().tray.item_property_text(*item, "Id"), std::optional<std::string>("main"));
  EXPECT_TRUE(s().program->running());
}

TEST_F(GuiTest, SecondStartWithAProfileLinkShowsTheWindowAndThePageFollowsIt) {
  need_window();
  ASSERT_FALSE(s().x.viewable(*s().window));
  auto second = s().start({"durnevaro://profile/DV1.guitest"});
  EXPECT_EQ(second->wait(kStep), std::optional<int>(0)) << "the second start did not hand over and end";
  ASSERT_TRUE(s().window_viewable(kStep)) << "the window was not shown";
  // The page took the link with take_deep_link and moved to the profile import.
  ASSERT_TRUE(s().home);
  auto shot = s().shot_when([&](const Screenshot& now) { return now.difference(*s().home) > 0.005; });
  ASSERT_TRUE(shot) << "the page did not follow the link";
  shot->write_ppm("gui-profile-link.ppm");
  s().profile_import = shot;
}

TEST_F(GuiTest, SecondStartWithOpenLinkBringsThePageHome) {
  need_window();
  s().x.request_close(*s().window);
  ASSERT_TRUE(eventually(kStep, [&] { return !s().x.viewable(*s().window); }));
  auto second = s().start({"durnevaro://open"});
  EXPECT_EQ(second->wait(kStep), std::optional<int>(0));
  ASSERT_TRUE(s().window_viewable(kStep)) << "the window was not shown";
  // "deep-link" reached the page, which went back to the home page.
  ASSERT_TRUE(s().home);
  auto shot = s().shot_when([&](const Screenshot& now) { return page_difference(now, *s().home) < 0.002; });
  ASSERT_TRUE(shot) << "the page is not back on the home page";
  shot->write_ppm("gui-open-link.ppm");
}

TEST_F(GuiTest, TrayOffersItsEntriesAndLeftClickShowsTheWindow) {
  need_window();
  ASSERT_TRUE(s().tray.ready()) << "no watcher on the session bus";
  auto item = s().tray.wait_for_item(kStep);
  ASSERT_TRUE(item) << "no tray item registered";
  EXPECT_EQ(s().tray.item_property_text(*item, "Id"), std::optional<std::string>("main"));
  EXPECT_EQ(s().tray.item_property_text(*item, "ToolTip"), std::optional<std::string>("Durnevaro — modpack manager"));
  EXPECT_EQ(s().tray.item_property_text(*item, "IconName"), std::optional<std::string>("ru.durnevaro.manager"));
  EXPECT_EQ(s().tray.item_property_text(*item, "IconThemePath"),
            std::optional<std::string>((s().dir / "home/.local/share/icons").string()));
  EXPECT_FALSE(s().tray.item_is_menu(*item)) << "a left click must not open the menu";
  auto entries = s().tray.menu(*item);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Open");
  EXPECT_EQ(entries[1].label, "Check for updates");
  EXPECT_EQ(entries[2].type, "separator");
  EXPECT_EQ(entries[3].label, "Quit");

  s().x.request_close(*s().window);
  ASSERT_TRUE(eventually(kStep, [&] { return !s().x.viewable(*s().window); }));
  ASSERT_TRUE(s().tray.activate(*item));
  EXPECT_TRUE(eventually(kStep, [&] { return s().x.viewable(*s().window); })) << "left click did not show the window";
}

TEST_F(GuiTest, TrayQuitEndsTheProgramWithStatusZero) {
  need_window();
  auto item = s().tray.wait_for_item(kStep);
  ASSERT_TRUE(item);
  auto entries = s().tray.menu(*item);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(s().tray.click_entry(*item, entries[3].id));
  EXPECT_EQ(s().program->wait(kStep), std::optional<int>(0));
}

TEST_F(GuiTest, BackgroundStartWithALinkKeepsTheWindowHiddenUntilTheTrayShowsIt) {
  need_window();
  ASSERT_FALSE(s().program->running()) << "the first program still runs";
  auto background = s().start({"--background", "durnevaro://profile/DV1.guitest"});
  // Its tray item is the second one our watcher sees: it registers once the setup has
  // run, and its answer comes from the main loop past the setup.
  auto item = s().tray.wait_for_item(kFirstStart, 1);
  ASSERT_TRUE(item) << "the background start registered no tray item";
  ASSERT_EQ(s().tray.item_property_text(*item, "Id"), std::optional<std::string>("main"));
  auto window = s().x.find_window(kTitle);
  EXPECT_FALSE(window && s().x.viewable(*window)) << "the window was shown";
  ASSERT_TRUE(s().tray.activate(*item));
  EXPECT_TRUE(s().window_viewable(kStep)) << "the tray did not show the window";
  // The link of the start was pending; the page took it when it loaded.
  ASSERT_TRUE(background->wait_for_output(page_ready("en"), kFirstStart)) << background->output();
  ASSERT_TRUE(s().profile_import);
  auto shot = s().shot_when([&](const Screenshot& now) { return page_difference(now, *s().profile_import) < 0.002; });
  ASSERT_TRUE(shot) << "the page did not take the start's link";
  shot->write_ppm("gui-background-link.ppm");
  auto entries = s().tray.menu(*item);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(s().tray.click_entry(*item, entries[3].id));
  EXPECT_EQ(background->wait(kStep), std::optional<int>(0));
}

TEST_F(GuiTest, WithoutATrayHostClosingTheWindowEndsTheProgram) {
  need_window();
  ASSERT_TRUE(eventually(kStep, [&] { return !s().x.find_window(kTitle); })) << "an earlier window is still there";
  // A session bus of its own, with no StatusNotifierWatcher on it; and no locale at all,
  // where the tray speaks Russian and the page must too.
  Process::Env env = s().env;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env[name] = std::nullopt;
  Process alone({"dbus-run-session", "--", g_program}, env, s().output_file(), true);
  ASSERT_TRUE(alone.started());
  ASSERT_TRUE(s().window_viewable(kFirstStart)) << "no visible window";
  ASSERT_TRUE(alone.wait_for_output(page_ready("ru"), kFirstStart)) << alone.output();
  EXPECT_NE(alone.output().find("tray: no tray host on the session bus"), std::string::npos) << alone.output();
  s().x.request_close(*s().window);
  EXPECT_EQ(alone.wait(kStep), std::optional<int>(0)) << "the program stayed without a window";
  EXPECT_NE(alone.output().find("closing the window ends the program"), std::string::npos) << alone.output();
}

// The window against the test release service, verified with the key given on the
// command line: a client added through the folder dialog, the wizard's Install, and the
// packages on disk.
TEST_F(GuiTest, InstallsFromTheTestReleaseServiceThroughTheWindow) {
  ASSERT_TRUE(s().x.ok()) << "no X display";
  ASSERT_TRUE(s().controls.ok()) << "no accessibility bus";
  ASSERT_TRUE(eventually(kStep, [&] { return !s().x.find_window(kTitle); })) << "an earlier window is still there";
  fs::path world = s().dir / "install";
  auto keys = make_release_keys(world / "keys");
  ReleaseGame game{.game = "1.36.0.1", .components = {{.id = "alpha", .required = true}, {.id = "beta"}}};
  write_release_folder(world / "releases", {game});
  ReleaseServiceProcess service(world / "releases", keys.secret_key);
  fs::path client = world / "Tanki";
  write_client_folder(client, {.version = "v.1.36.0.1 #1"});
  Session::write_settings(world / "roaming");

  Process::Env env = s().env;
  env["VELKARO_STATE_ROOT"] = (world / "state").string();
  env["VELKARO_ROAMING_ROOT"] = (world / "roaming").string();
  env["VELKARO_API_URL"] = service.url();
  env["WINEPREFIX"] = (world / "no-prefix").string();
  s().program = std::make_unique<Process>(std::vector<std::string>{g_program, "--release-public-key", keys.public_key.string()}, env, s().output_file());
  Process& program = *s().program;
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(s().window_viewable(kFirstStart)) << "no visible window: " << program.output();
  ASSERT_TRUE(program.wait_for_output(page_ready("en"), kFirstStart)) << program.output();

  ASSERT_TRUE(s().click("push button", "Choose a folder…")) << "no add button";
  std::optional<unsigned long> dialog;
  ASSERT_TRUE(eventually(kStep, [&] {
    dialog = s().x.find_window("«Мир танков» client folder");
    return dialog && s().x.viewable(*dialog);
  })) << "no folder dialog";
  // The dialog opens on its recent files, where a typed path chooses nothing: first a
  // folder of its sidebar, then the path in its location field once that shows.
  ASSERT_TRUE(s().click("label", "Home")) << "no Home in the dialog";
  s().x.focus(*dialog);
  auto before = s().x.screenshot(*dialog);
  ASSERT_TRUE(before);
  s().x.key("l", true);
  ASSERT_TRUE(eventually(kStep, [&] {
    auto now = s().x.screenshot(*dialog);
    return now && now->difference(*before) > 0.0005;
  })) << "no location field";
  s().x.type(client.string() + "/");
  s().x.key("Return");
  // Enter may only open the folder in the dialog; its Open button then chooses it.
  if (!eventually(5s, [&] { return !s().x.viewable(*dialog); })) (void)s().click("push button", "Open");
  if (!eventually(kStep, [&] { return !s().x.viewable(*dialog); })) {
    s().screen_shot("gui-folder-dialog.ppm");
    write_file("gui-controls.txt", s().controls.describe());
    FAIL() << "the dialog stayed open (gui-folder-dialog.ppm)";
  }

  ASSERT_TRUE(s().click("push button", "Install the modpack")) << "no install button on Home";
  // A step's button in the step list is enabled once the wizard has reached it.
  for (const char* step : {"2 Components", "3 Other mods", "4 Install"}) {
    ASSERT_TRUE(s().click("push button", "Next")) << "no Next before " << step;
    ASSERT_TRUE(s().control("push button", step)) << "the wizard did not reach " << step;
  }
  ASSERT_TRUE(s().click("push button", "Install")) << "no Install on the last step";

  fs::path mods = client / "mods" / "1.36.0.1";
  fs::path alpha = mods / release_package_file(game.components[0]);
  EXPECT_TRUE(eventually(kStep, [&] { return fs::exists(alpha); })) << program.output();
  EXPECT_EQ(read_file(alpha), read_file(world / "releases/1.36.0.1/packages" / release_package_file(game.components[0])));
  EXPECT_FALSE(fs::exists(mods / release_package_file(game.components[1])));
  if (auto shot = s().x.screenshot(*s().window)) shot->write_ppm("gui-installed.ppm");

  // A later start with another key only hands over and says that the key stays.
  auto other = make_release_keys(world / "other-keys");
  Process later({g_program, "--release-public-key", other.public_key.string()}, env, s().output_file());
  EXPECT_EQ(later.wait(kStep), std::optional<int>(0)) << later.output();
  EXPECT_NE(later.output().find("the running manager keeps the key it was started with"), std::string::npos)
      << later.output();
  EXPECT_TRUE(program.running());
}

// Light pixels: the share of a picture that a light theme's list or button fills.
double share_light(const Screenshot& shot) {
  std::size_t light = 0;
  for (std::size_t i = 0; i + 2 < shot.rgb.size(); i += 3) {
    light += shot.rgb[i] + shot.rgb[i + 1] + shot.rgb[i + 2] > 3 * 160 ? 1 : 0;
  }
  return shot.rgb.empty() ? 0 : static_cast<double>(light) / static_cast<double>(shot.rgb.size() / 3);
}

// The pixels that differ between two pictures of the same place, and the share of them
// that are light in the second: what a list opened over the page drew.
std::size_t changed_pixels(const Screenshot& before, const Screenshot& after) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i + 2 < after.rgb.size() && i + 2 < before.rgb.size(); i += 3) {
    int d = 0;
    for (std::size_t c = 0; c < 3; ++c) d += std::abs(after.rgb[i + c] - before.rgb[i + c]);
    changed += d > 24 ? 1 : 0;
  }
  return changed;
}

double share_light_where_changed(const Screenshot& before, const Screenshot& after) {
  std::size_t changed = 0, light = 0;
  for (std::size_t i = 0; i + 2 < after.rgb.size() && i + 2 < before.rgb.size(); i += 3) {
    int d = 0;
    for (std::size_t c = 0; c < 3; ++c) d += std::abs(after.rgb[i + c] - before.rgb[i + c]);
    if (d <= 24) continue;
    ++changed;
    light += after.rgb[i] + after.rgb[i + 1] + after.rgb[i + 2] > 3 * 160 ? 1 : 0;
  }
  return changed == 0 ? 0 : static_cast<double>(light) / static_cast<double>(changed);
}

// What GTK draws for the page follows// What GTK draws for the page follows the page's dark look: a select's open list, and a
// toast's action button.
TEST_F(GuiTest, OpenSelectListAndToastButtonAreDarkAsThePage) {
  need_window();
  ASSERT_TRUE(s().program && s().program->running()) << "no manager from the install";
  // A select of several choices on the settings page: its open list shows rows that are
  // not the chosen one, drawn on the list's own background.
  ASSERT_TRUE(s().click("push button", "Settings"));
  auto select = s().control("combo box", "Check for updates");
  ASSERT_TRUE(select) << "no interval select";
  auto [screen_w, screen_h] = s().x.screen_size();
  int top = std::max(0, select->y - 200), bottom = std::min(screen_h, select->y + select->height + 200);
  auto around = [&] { return s().x.screenshot_of_screen(0, top, screen_w, bottom - top); };
  auto closed = around();
  ASSERT_TRUE(closed);
  s().x.click(select->centre_x(), select->centre_y());
  std::optional<Screenshot> open;
  EXPECT_TRUE(eventually(kStep, [&] {
    open = around();
    return open && changed_pixels(*closed, *open) > 20000;
  })) << "the list did not open";
  s().screen_shot("gui-select-open.ppm");
  ASSERT_TRUE(open);
  EXPECT_LT(share_light_where_changed(*closed, *open), 0.3) << "a light list (gui-select-open.ppm)";
  s().x.key("Escape");

  ASSERT_TRUE(s().click("push button", "About"));
  ASSERT_TRUE(s().click("push button", "Collect logs"));
  auto reveal = s().control("push button", "Show in folder");
  ASSERT_TRUE(reveal) << "no toast with its action";
  // The button as it settles once the toast has slid in: the page's dark secondary
  // button with light text, not a light pill.
  std::optional<Screenshot> button;
  eventually(kStep, [&] {
    auto box = s().controls.find("push button", "Show in folder");
    if (!box) return true;  // the toast has gone
    s().screen_shot("gui-toast.ppm");
    button = s().x.screenshot_of_screen(box->x + 2, box->y + 2, box->width - 4, box->height - 4);
    return button && share_light(*button) < 0.4;
  });
  ASSERT_TRUE(button) << "the toast went away";
  EXPECT_LT(share_light(*button), 0.4) << "a light button in the toast (gui-toast.ppm)";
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

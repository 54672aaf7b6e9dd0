/*
 * Wires window, tray and link events to the program. setup_app has to come first: it builds the
 * Manager and hands it to the application, and link handling, tray checks and the background loop
 * then reach it through app.manager(). Links found at start-up are only stored as pending, while
 * later ones go through handle_deep_link, which also tells the page. Tray checks and the
 * background loop both end in check_and_publish. The loop lives in a file-level pointer, and run
 * stops it once the event loop has returned.
 */
#include "app/shell.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "framework_core/app_config.h"
#include "framework_core/updater.h"
#include "log/log.h"
#include "state/manager.h"
#include "updates/background_loop.h"
#include "updates/patch_publish.h"

namespace velkaro {

void hide_on_close(DesktopApp& app, MainWindow& window, WindowEvent& event) {
  if (event.kind != WindowEventKind::CloseRequested || window.label() != "main") return;
  // The close is cancelled in both cases; without a tray icon the program ends through app.exit,
  // not through the closing window.
  event.prevent_default = true;
  window.hide();
  if (!app.tray_shown()) {
    log_info(log_target::kLib, "no tray host shows the icon: closing the window ends the program");
    app.exit(0);
  }
}

void show_main_window(DesktopApp& app) { app.show_main_window(); }

void handle_deep_link(DesktopApp& app, const DeepLink& link) {
  // Stored before the event goes out, so a failed emit is only logged and the link stays pending.
  if (Manager* manager = app.manager()) set_pending_deep_link(*manager, link);
  if (auto sent = app.emit("deep-link", deep_link_to_json(link)); !sent) {
    log_warn(log_target::kLib, fmt::format("emit {}: {}", "deep-link", sent.error().text()));
  }
  show_main_window(app);
}

void on_second_instance(DesktopApp& app, const std::vector<std::string>& args, const std::string&) {
  // The link facility first (its event reaches on_deep_link_event), then the arguments
  // themselves: a link given to a later start is handled twice.
  app.deliver_links(args);
  if (auto link = first_link_in_args(args)) {
    handle_deep_link(app, *link);
    return;
  }
  show_main_window(app);
}

void on_deep_link_event(DesktopApp& app, const std::string& payload) {
  if (auto link = first_link_in_url_list(payload)) handle_deep_link(app, *link);
}

void tray_check_task(DesktopApp& app) {
  // Its result reaches the page and the user through the publication alone.
  if (Manager* manager = app.manager()) check_and_publish(*manager);
}

namespace {

std::unique_ptr<BackgroundCheckLoop> background_loop;

}  // namespace

void start_background_check_loop(DesktopApp& app) {
  static const SteadyClock clock;
  Manager* manager = app.manager();
  // A second call leaves the existing loop in place, and without a Manager nothing starts.
  if (manager == nullptr || background_loop) return;
  background_loop = std::make_unique<BackgroundCheckLoop>(*manager, [manager] { check_and_publish(*manager); }, clock);
  background_loop->start();
}

void stop_background_check_loop() {
  // Does nothing when no loop was started, for example after setup_app failed early.
  if (background_loop) background_loop->stop();
  background_loop.reset();
}

void on_tray_menu(DesktopApp& app, const std::string& entry) {
  if (entry == "open") {
    show_main_window(app);
  } else if (entry == "check") {
    app.spawn([&app] { tray_check_task(app); });
  } else if (entry == "quit") {
    app.exit(0);
  }
}

void on_tray_click(DesktopApp& app, std::string_view button, std::string_view state) {
  // Only the release counts, so one press and release shows the window once.
  if (button == "left" && state == "released") show_main_window(app);
}

Status build_tray(DesktopApp& app, TextLanguage language) {
  const TrayTexts& texts = tray_texts(language);
  TrayOptions options;
  options.id = "main";
  options.tooltip = std::string(texts.tooltip);
  // The ids must match the strings compared in on_tray_menu, which ignores any other.
  options.menu = {{"open", std::string(texts.open)},
                  {"check", std::string(texts.check)},
                  {"", ""},
                  {"quit", std::string(texts.quit)}};
  // Leaves the left click to on_tray_click, which shows the window instead of the menu.
  options.menu_on_left_click = false;
  options.on_menu = [&app](const std::string& entry) { on_tray_menu(app, entry); };
  options.on_click = [&app](std::string_view button, std::string_view state) { on_tray_click(app, button, state); };
  return app.create_tray(std::move(options));
}

Status setup_app(DesktopApp& app, const DataRoots& roots, const std::optional<std::string>& release_key) {
  ManagerOptions options;
  options.roots = roots;
  options.program = app.program();
  if (release_key) options.release_public_key = *release_key;
  auto built = build_manager(options);
  if (!built) return std::unexpected(built.error());
  (*built)->app = &app;
  // Copied out before the move below, which leaves built without a Manager.
  ManagerSettings settings = current_settings(**built);
  app.manage(std::move(*built));
  Manager& manager = *app.manager();

  // A tray that cannot be built ends setup, whereas autostart and leftover failures further down
  // are only logged.
  if (auto tray = build_tray(app, effective_language(manager)); !tray) return tray;

  app.listen_native("deep-link://new-url", [&app](const std::string& payload) { on_deep_link_event(app, payload); });

  // The first text that parses wins: given one bad text and two links, the first link is kept.
  for (const auto& text : app.start_links()) {
    if (auto link = parse_deep_link(text)) {
      set_pending_deep_link(manager, *link);
      break;
    }
  }

  if (settings.autostart_asked) {
    if (auto synced = sync_autostart(manager, settings.autostart); !synced) {
      log_warn(log_target::kLib, fmt::format("autostart: {}", synced.error().text()));
    }
  }

  const auto& args = app.args();
  if (std::find(args.begin(), args.end(), "--background") == args.end()) show_main_window(app);

  // What an update killed on the way left beside the program goes once its process is gone.
  if (auto swept = sweep_update_leftovers(app.program()); !swept) {
    log_warn(log_target::kLib, fmt::format("update leftovers: {}", swept.error().text()));
  }

  start_background_check_loop(app);

  log_info(log_target::kLib, "manager 0.1.0 started");
  return {};
}

}  // namespace velkaro

// The application shell on the framework: the setup hook, the window, the tray and the
// application links.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "framework/application.h"
#include "links/deep_link.h"
#include "platform/folders.h"
#include "state/language.h"

namespace velkaro {

// The setup hook: builds Manager, hands it to the application, builds the tray, takes
// the link the process was started with, applies autostart and shows the window.
// release_key: the base64 key file releases are verified with in place of the built-in key.
Status setup_app(DesktopApp& app, const DataRoots& roots, const std::optional<std::string>& release_key);

// Closing the window "main" hides it while a tray host shows the tray icon; without
// one nothing could bring the window back, so closing it ends the program (status 0).
void hide_on_close(DesktopApp& app, MainWindow& window, WindowEvent& event);

void show_main_window(DesktopApp& app);
// Stores the link as pending, tells the page with "deep-link" and shows the window.
void handle_deep_link(DesktopApp& app, const DeepLink& link);
void on_second_instance(DesktopApp& app, const std::vector<std::string>& args, const std::string& cwd);
// The link facility's "deep-link://new-url": a JSON array of URL texts.
void on_deep_link_event(DesktopApp& app, const std::string& payload);

Status build_tray(DesktopApp& app, TextLanguage language);
void on_tray_menu(DesktopApp& app, const std::string& entry);
void on_tray_click(DesktopApp& app, std::string_view button, std::string_view state);
// The tray's "check": the one place the update check is started from the tray.
void tray_check_task(DesktopApp& app);
// The background update check on its own thread: started once by the setup hook,
// stopped (and joined) when the event loop has ended.
void start_background_check_loop(DesktopApp& app);
void stop_background_check_loop();

}  // namespace velkaro

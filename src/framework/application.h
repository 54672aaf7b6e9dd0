// Our desktop web-view framework: a GtkApplication that keeps one instance per user,
// hands the links of a later start to the running one and shows the tray, with native
// events and plugins with their page commands. The window is main_window.h, its page's
// schemes page_scheme.h and the page bridge page_bridge.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "error/app_error.h"
#include "framework/context.h"
#include "framework/main_window.h"
#include "json/json_io.h"
#include "service/tasks.h"
#include "state/app_handle.h"
#include "state/manager.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;

namespace velkaro {

class DesktopApp;

// Answers one page call; may be called on any thread, at most once.
using PageReply = std::function<void(CommandAnswer)>;

// A framework component, set up in the order of registration when the application starts
// (in the instance that keeps running only). A plugin with a group answers the page's
// "plugin:<group>|<command>" calls that the capability grants.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Status start(DesktopApp&) { return {}; }
  // Groups whose page commands this plugin answers.
  virtual std::vector<std::string> groups() const { return {}; }
  virtual void call(DesktopApp&, std::string_view command, const Json& args, PageReply reply) {
    (void)command;
    (void)args;
    reply({false, R"("not supported")"});
  }
};

struct TrayMenuEntry {
  // Empty for a separator.
  std::string id;
  std::string text;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // The themed icon's name and the folder of its theme; empty for the picture alone.
  std::string icon_name;
  std::string icon_theme_path;
  bool menu_on_left_click = false;
  std::function<void(const std::string& entry)> on_menu;
  // "left" / "right" / "middle" and "pressed" / "released".
  std::function<void(std::string_view button, std::string_view state)> on_click;
};

class Tray;

class DesktopApp final : public AppHandle {
 public:
  DesktopApp(AppContext context, std::vector<std::string> args);
  ~DesktopApp() override;

  // Assembly, before run.
  void add_plugin(std::unique_ptr<Plugin> plugin);
  void set_setup(std::function<Status(DesktopApp&)> setup);
  void set_window_event_handler(std::function<void(MainWindow&, WindowEvent&)> handler);
  // Answers the application's own commands; false when the name is no command.
  void set_command_handler(std::function<bool(std::string_view, Json, PageReply)> handler);
  void set_second_instance_handler(std::function<void(std::vector<std::string>, std::string)> handler);

  // Runs the event loop until exit; the status to exit with. A second start hands its
  // arguments to the running instance and returns that instance's answer.
  Result<int> run();
  void exit(int status);

  // Managed state: owned here for the life of the process.
  void manage(std::unique_ptr<Manager> manager);
  Manager* manager() const { return manager_.get(); }
  TaskRunner& runner() { return *runner_; }

  const AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }
  // Whether this process became the running instance (a later start only hands over).
  bool started() const { return started_; }
  // The program's own file, read at start (a replaced executable is found by this path).
  const std::filesystem::path& program() const { return program_; }
  MainWindow* window(std::string_view label);
  GDBusConnection* bus() const;

  // Native events (not delivered to the page), e.g. "deep-link://new-url".
  void listen_native(std::string event, std::function<void(const std::string& payload)> handler);
  void emit_native(const std::string& event, const std::string& payload);

  // The link facility: the links the process was started with, and its delivery of the
  // links of a second start.
  std::vector<std::string> start_links() const;
  void deliver_links(const std::vector<std::string>& args);

  Status create_tray(TrayOptions options);
  // A tray host shows the tray icon, so a hidden window can be brought back.
  bool tray_shown() const;

  // AppHandle: events to the page, the window, notifications, tasks.
  Status emit(std::string_view event, const OrderedJson& payload) override;
  void show_main_window() override;
  Status notify(const std::string& title, const std::string& body) override;
  void spawn(std::function<void()> task) override;

  // Runs on the main thread (at once when already there).
  static void on_main_thread(std::function<void()> work);

  // The page of the window has painted its first screen in this language (logged).
  void page_ready(const std::string& window_label, std::string_view locale);

  // Bridge entry (page_bridge.cpp): one call from the page of the window with this label.
  void handle_page_call(const std::string& window_label, const std::string& message, PageReply reply);

  // Before a restart: the instance's bus name is given up so the new image can take it.
  void release_instance_name();

 private:
  friend class MainWindow;
  void startup();
  int command_line(std::vector<std::string> args, std::string cwd, bool remote);
  void window_event(MainWindow& window, WindowEvent& event);

  AppContext context_;
  std::vector<std::string> args_;
  std::filesystem::path program_;
  std::chrono::steady_clock::time_point created_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<Status(DesktopApp&)> setup_;
  std::function<void(MainWindow&, WindowEvent&)> window_handler_;
  std::function<bool(std::string_view, Json, PageReply)> command_handler_;
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler_;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> native_listeners_;
  std::unique_ptr<TaskRunner> runner_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Tray> tray_;
  GtkApplication* gtk_app_ = nullptr;
  std::optional<AppError> startup_error_;
  std::filesystem::path icon_theme_path_;
  int exit_status_ = 0;
  bool started_ = false;

  static void on_startup(void*, void*);
  static int on_delete_event(GtkWidget*, void*, void*);
  static int on_command_line(void*, void*, void*);
};

}  // namespace velkaro

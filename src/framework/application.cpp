/*
 * Runs the program as a single-instance GtkApplication and ties the window, the plugins, the tray
 * and the background tasks to its life. The handlers and plugins are stored first; run() then
 * enters GTK, whose "startup" signal builds the window, starts the plugins and calls the setup in
 * the one instance that stays. A later start reaches that instance as a remote command line and
 * goes to the second-instance handler. Work from other threads that touches GTK is passed to the
 * main loop through on_main_thread.
 */
#include "framework/application.h"

#include <gtk/gtk.h>

#include "framework/app_icon.h"
#include "framework/tray.h"
#include "framework_core/app_config.h"
#include "links/link_url.h"
#include "log/log.h"
#include "platform/desktop_notifications.h"
#include "platform/folders.h"

namespace velkaro {
namespace {

// Runs the queued function once: G_SOURCE_REMOVE drops the idle source, and GLib then calls
// delete_function, which frees the heap copy.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

DesktopApp::DesktopApp(AppContext context, std::vector<std::string> args)
    : context_(std::move(context)),
      args_(std::move(args)),
      created_(std::chrono::steady_clock::now()),
      runner_(std::make_unique<TaskRunner>()) {
  std::error_code ec;
  // Resolved now because the link's target changes its text once the file is replaced or deleted
  // on disk; the first argument stands in when the link cannot be read.
  program_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && !args_.empty()) program_ = args_[0];
}

DesktopApp::~DesktopApp() {
  // The tray was created on the application's bus connection, so it goes before the application is
  // released.
  tray_.reset();
  if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
}

void DesktopApp::add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
void DesktopApp::set_setup(std::function<Status(DesktopApp&)> setup) { setup_ = std::move(setup); }
void DesktopApp::set_window_event_handler(std::function<void(MainWindow&, WindowEvent&)> handler) {
  window_handler_ = std::move(handler);
}
void DesktopApp::set_command_handler(std::function<bool(std::string_view, Json, PageReply)> handler) {
  command_handler_ = std::move(handler);
}
void DesktopApp::set_second_instance_handler(std::function<void(std::vector<std::string>, std::string)> handler) {
  second_instance_handler_ = std::move(handler);
}

void DesktopApp::on_startup(void*, void* data) { static_cast<DesktopApp*>(data)->startup(); }

// Turns GLib's view of a command line into C++ values. The argument array belongs to us and is
// freed once copied, while the working directory stays GLib's and may be null, which becomes an
// empty string.
int DesktopApp::on_command_line(void*, void* line, void* data) {
  auto* command_line = static_cast<GApplicationCommandLine*>(line);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  bool remote = g_application_command_line_get_is_remote(command_line);
  return static_cast<DesktopApp*>(data)->command_line(std::move(args), cwd == nullptr ? "" : cwd, remote);
}

// Returns when the main loop ends or, in a later start, when the running instance has answered. A
// failure during startup comes back as the error rather than as a status.
Result<int> DesktopApp::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(AppError::io_kind(IoKind::Other, "cannot open the display"));
  }
  gtk_app_ = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
  // These pointers lead into the strings of args_, so args_ must not change while the application
  // runs.
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(gtk_app_), static_cast<int>(args_.size()), argv.data());
  if (startup_error_) return std::unexpected(*startup_error_);
  // Only the instance that keeps running starts up; a later start ends with its answer.
  return started_ ? exit_status_ : status;
}

// Called by GTK in the instance that owns the name, before its first command line is handled. The
// window exists before plugins and setup run, so both can look it up. An icon that cannot be
// installed is only logged, but a plugin or setup that fails ends the program.
void DesktopApp::startup() {
  started_ = true;
  // The instance keeps running until it is told to exit, window shown or not.
  g_application_hold(G_APPLICATION(gtk_app_));
  if (!context_.icon_warning.empty()) log_warn(log_target::kLib, context_.icon_warning);
  // The icon the desktop entries and the tray name, in the user's icon theme.
  if (auto data = data_home()) {
    if (auto theme = install_app_icon(*data)) {
      // The installer returns ".../icons/hicolor"; the tray needs the folder above it,
      // ".../icons", in which themes are looked up by name.
      icon_theme_path_ = theme->parent_path();
      gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
      gtk_window_set_default_icon_name(std::string(kAppIdentifier).c_str());
    } else {
      log_warn(log_target::kLib, theme.error().text());
    }
  }
  window_ = std::make_unique<MainWindow>(*this, gtk_app_, context_);
  // Keeps the error for run() to return and makes the main loop end; the callers return at once,
  // so no later plugin or setup step runs.
  auto fail = [this](AppError error) {
    startup_error_ = std::move(error);
    g_application_quit(G_APPLICATION(gtk_app_));
  };
  for (auto& plugin : plugins_) {
    if (auto started = plugin->start(*this); !started) return fail(started.error());
  }
  if (setup_) {
    if (auto done = setup_(*this); !done) return fail(done.error());
  }
}

int DesktopApp::command_line(std::vector<std::string> args, std::string cwd, bool remote) {
  // The first start's own arguments were read by the setup; only later starts arrive here.
  if (remote && second_instance_handler_ && !startup_error_) second_instance_handler_(std::move(args), std::move(cwd));
  // This becomes the exit status of the later start that sent the arguments.
  return 0;
}

void DesktopApp::window_event(MainWindow& window, WindowEvent& event) {
  if (window_handler_) window_handler_(window, event);
}

// May be called from any thread. The status is stored on the main thread just before the quit, so
// run() reads it there after the loop has ended.
void DesktopApp::exit(int status) {
  on_main_thread([this, status] {
    exit_status_ = status;
    if (gtk_app_ != nullptr) g_application_quit(G_APPLICATION(gtk_app_));
  });
}

void DesktopApp::manage(std::unique_ptr<Manager> manager) { manager_ = std::move(manager); }

MainWindow* DesktopApp::window(std::string_view label) {
  if (window_ && window_->label() == label) return window_.get();
  return nullptr;
}

// Null until run() has registered the application, and also when there is no session bus, so
// callers have to check it.
GDBusConnection* DesktopApp::bus() const {
  return gtk_app_ == nullptr ? nullptr : g_application_get_dbus_connection(G_APPLICATION(gtk_app_));
}

void DesktopApp::listen_native(std::string event, std::function<void(const std::string&)> handler) {
  native_listeners_[std::move(event)].push_back(std::move(handler));
}

// Calls the handlers at once, on the calling thread and in the order they were registered; an
// event without listeners is dropped.
void DesktopApp::emit_native(const std::string& event, const std::string& payload) {
  auto it = native_listeners_.find(event);
  if (it == native_listeners_.end()) return;
  for (auto& handler : it->second) handler(payload);
}

// Skips the program name at index 0 and keeps the arguments that parse as links with our scheme,
// in their original order and spelling.
std::vector<std::string> DesktopApp::start_links() const {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args_.size(); ++i) {
    auto url = parse_link_url(args_[i]);
    if (url && url->scheme == context_.link_scheme) links.push_back(args_[i]);
  }
  return links;
}

// Delivers a link only when it is the sole argument after the program name; any other command line
// is ignored. The payload is a JSON array even for one link, such as ["<scheme>://open"].
void DesktopApp::deliver_links(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto url = parse_link_url(args[1]);
  if (!url || url->scheme != context_.link_scheme) return;
  OrderedJson urls = OrderedJson::array({args[1]});
  auto payload = dump_json(urls);
  if (payload) emit_native("deep-link://new-url", *payload);
}

// Has to run after the application is registered, as in the setup, because before that bus() is
// null and the call would succeed without a tray. A later call replaces the earlier tray.
Status DesktopApp::create_tray(TrayOptions options) {
  // Without a session bus there is no tray host to show an icon: the program runs on alone.
  if (bus() == nullptr) {
    log_warn(log_target::kLib, "tray: no session bus");
    return {};
  }
  // Hosts draw the themed icon at their own size; the picture serves those that cannot.
  if (!icon_theme_path_.empty()) {
    options.icon_name = std::string(kAppIdentifier);
    options.icon_theme_path = icon_theme_path_.native();
  }
  auto tray = Tray::create(bus(), std::move(options), context_.icon);
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return {};
}

bool DesktopApp::tray_shown() const { return tray_ && tray_->shown_by_a_host(); }

// Undoes minimizing first, then shows and raises the window, so it comes back whether it was
// iconified, hidden or merely covered.
void DesktopApp::show_main_window() {
  on_main_thread([this] {
    MainWindow* window = this->window("main");
    if (window == nullptr) return;
    window->unminimize();
    window->show();
    window->focus();
  });
}

Status DesktopApp::notify(const std::string& title, const std::string& body) {
  return show_desktop_notification(title, body);
}

void DesktopApp::spawn(std::function<void()> task) { runner_->spawn(std::move(task)); }

// Work runs before this returns only if the calling thread owns the default main context.
// Otherwise it is queued and the call returns at once, so whatever the function captures must
// still be valid when the loop reaches it.
void DesktopApp::on_main_thread(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(work)), delete_function);
}

// Waits for the bus to answer, for at most 2000 ms, so that the name is normally free before the
// caller goes on. Errors are not reported: a restart goes ahead either way.
void DesktopApp::release_instance_name() {
  GDBusConnection* connection = bus();
  if (connection == nullptr) return;
  GVariant* answer = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", std::string(kAppIdentifier).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  if (answer != nullptr) g_variant_unref(answer);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

}  // namespace velkaro

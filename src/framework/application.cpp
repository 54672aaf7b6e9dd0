#include "framework/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "framework/app_icon.h"
#include "framework/tray.h"
#include "framework_core/app_config.h"
#include "framework_core/capability.h"
#include "framework_core/preview_scope.h"
#include "framework_core/web_view_language.h"
#include "fsx/fsx.h"
#include "links/link_url.h"
#include "log/log.h"
#include "platform/desktop_notifications.h"
#include "platform/folders.h"

namespace velkaro {
namespace {

std::string json_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

GdkPixbuf* pixbuf_of(const IconImage& icon) {
  GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
  GdkPixbuf* copy = gdk_pixbuf_copy(view);
  g_object_unref(view);
  return copy;
}

// The logo at the sizes window managers and task switchers ask for; the context's icon
// alone when it cannot be drawn again.
void set_window_icon(GtkWindow* window, const IconImage& fallback) {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) {
    if (auto icon = render_app_icon(size)) icons = g_list_append(icons, pixbuf_of(*icon));
  }
  if (icons == nullptr && fallback.width > 0) icons = g_list_append(icons, pixbuf_of(fallback));
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                  const std::string* policy) {
  auto size = static_cast<gint64>(bytes.size());
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// app://localhost/<key>: the page from the asset table; HTML with the security policy.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<DesktopApp*>(data);
  auto url = parse_link_url(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host != "localhost" || url->port || !url->userinfo.empty()) return finish_not_found(request);
  std::string key = percent_decode(url->path);
  if (key.empty() || key == "/") key = std::string(app->context().window.entry);
  const AssetTable* assets = app->context().assets;
  auto bytes = assets == nullptr ? std::nullopt : assets->get(key);
  if (!bytes) return finish_not_found(request);
  std::string_view type = content_type_for(key);
  if (type == "text/html") {
    std::string policy = content_security_policy(assets->script_hashes(key, app->context().global_script_hashes));
    return finish_bytes(request, std::move(*bytes), type, &policy);
  }
  finish_bytes(request, std::move(*bytes), type, nullptr);
}

// asset://localhost/<absolute path>: preview files inside the previews scope only.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  auto url = parse_link_url(webkit_uri_scheme_request_get_uri(request));
  auto scope = preview_scope_root();
  if (!url || url->host != "localhost" || !scope) return finish_not_found(request);
  auto file = resolve_preview_file(*scope, url->path);
  if (!file) return finish_not_found(request);
  auto bytes = fsx::read_file_bytes(*file, fsx::kDocumentReadLimit);
  if (!bytes) return finish_not_found(request);
  finish_bytes(request, std::move(*bytes), content_type_for(file->native()), nullptr);
}

bool is_app_uri(std::string_view uri) {
  auto url = parse_link_url(uri);
  return url && url->scheme == kAppScheme && url->host == "localhost" && !url->port && url->userinfo.empty();
}

// The page never leaves the application's origin and opens no window of its own.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

void send_reply(PendingReply* pending, const CommandAnswer& answer) {
  std::string text = fmt::format("{{\"ok\":{},\"{}\":{}}}", answer.ok ? "true" : "false",
                                 answer.ok ? "value" : "error", answer.json);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

struct MessageSource {
  DesktopApp* app;
  std::string label;
};

void delete_message_source(gpointer data, GClosure*) { delete static_cast<MessageSource*>(data); }

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* from = static_cast<MessageSource*>(data);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  PageReply answer = [pending](CommandAnswer a) {
    if (pending->answered.exchange(true)) return;
    DesktopApp::on_main_thread([pending, a = std::move(a)] { send_reply(pending, a); });
  };
  if (!jsc_value_is_string(message)) {
    answer({false, json_text("a call must be a JSON text")});
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  std::string call = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  from->app->handle_page_call(from->label, call, std::move(answer));
  return TRUE;
}

// The page tells once per load that its first screen is painted, and in which language.
void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* from = static_cast<MessageSource*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string locale;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    if (text != nullptr) locale = text;
    g_free(text);
  }
  from->app->page_ready(from->label, locale);
}

}  // namespace

int DesktopApp::on_delete_event(GtkWidget*, void*, void* data) {
  auto* app = static_cast<DesktopApp*>(data);
  MainWindow* window = app->window("main");
  if (window == nullptr) return FALSE;
  WindowEvent event{WindowEventKind::CloseRequested, false};
  app->window_event(*window, event);
  return event.prevent_default ? TRUE : FALSE;
}

// ---- the window "main" ----

MainWindow::MainWindow(DesktopApp& app, GtkApplication* gtk_app, const AppContext& context)
    : label_(context.window.label) {
  const WindowConfig& config = context.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_application_add_window(gtk_app, GTK_WINDOW(window_));
  gtk_window_set_title(GTK_WINDOW(window_), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
  gtk_window_set_deletable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
  set_window_icon(GTK_WINDOW(window_), context.icon);
  if (config.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The window's own background is the page's too: until the web view first draws, GTK
  // would show its theme's light grey.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}",
                                 static_cast<int>(config.background[0] * 255 + 0.5),
                                 static_cast<int>(config.background[1] * 255 + 0.5),
                                 static_cast<int>(config.background[2] * 255 + 0.5), config.background[3]);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* web_context = webkit_web_context_get_default();
  // navigator.language follows the locale variables as the tray does, not WebKit's own pick.
  std::vector<std::string> languages = web_view_languages(preferred_ui_language());
  std::vector<const gchar*> language_list;
  for (const auto& language : languages) language_list.push_back(language.c_str());
  language_list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web_context, language_list.data());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (std::string_view scheme : {kAppScheme, kAssetScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), serve_app, &app, nullptr);
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), serve_asset, &app, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velkaro", nullptr);
  auto* source = new MessageSource{&app, label_};
  g_signal_connect_data(content, "script-message-with-reply-received::velkaro", G_CALLBACK(on_page_message), source,
                        delete_message_source, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler(content, "velkaroReady");
  g_signal_connect_data(content, "script-message-received::velkaroReady", G_CALLBACK(on_page_ready),
                        new MessageSource{&app, label_}, delete_message_source, G_CONNECT_DEFAULT);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  GdkRGBA background{config.background[0], config.background[1], config.background[2], config.background[3]};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // No file drops onto the page.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(DesktopApp::on_delete_event), &app);

  std::string entry = std::string(kAppOrigin) + std::string(config.entry);
  webkit_web_view_load_uri(view_, entry.c_str());
}

void MainWindow::show() { gtk_widget_show(window_); }
void MainWindow::hide() { gtk_widget_hide(window_); }
void MainWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void MainWindow::focus() { gtk_window_present(GTK_WINDOW(window_)); }
bool MainWindow::visible() const { return gtk_widget_get_visible(window_); }

// ---- the application ----

DesktopApp::DesktopApp(AppContext context, std::vector<std::string> args)
    : context_(std::move(context)),
      args_(std::move(args)),
      created_(std::chrono::steady_clock::now()),
      runner_(std::make_unique<TaskRunner>()) {
  std::error_code ec;
  program_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && !args_.empty()) program_ = args_[0];
}

DesktopApp::~DesktopApp() {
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

Result<int> DesktopApp::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(AppError::io_kind(IoKind::Other, "cannot open the display"));
  }
  gtk_app_ = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(gtk_app_), static_cast<int>(args_.size()), argv.data());
  if (startup_error_) return std::unexpected(*startup_error_);
  // Only the instance that keeps running starts up; a later start ends with its answer.
  return started_ ? exit_status_ : status;
}

void DesktopApp::startup() {
  started_ = true;
  // The instance keeps running until it is told to exit, window shown or not.
  g_application_hold(G_APPLICATION(gtk_app_));
  if (!context_.icon_warning.empty()) log_warn(log_target::kLib, context_.icon_warning);
  // The icon the desktop entries and the tray name, in the user's icon theme.
  if (auto data = data_home()) {
    if (auto theme = install_app_icon(*data)) {
      icon_theme_path_ = theme->parent_path();
      gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
      gtk_window_set_default_icon_name(std::string(kAppIdentifier).c_str());
    } else {
      log_warn(log_target::kLib, theme.error().text());
    }
  }
  window_ = std::make_unique<MainWindow>(*this, gtk_app_, context_);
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
  return 0;
}

void DesktopApp::window_event(MainWindow& window, WindowEvent& event) {
  if (window_handler_) window_handler_(window, event);
}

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

GDBusConnection* DesktopApp::bus() const {
  return gtk_app_ == nullptr ? nullptr : g_application_get_dbus_connection(G_APPLICATION(gtk_app_));
}

void DesktopApp::listen_native(std::string event, std::function<void(const std::string&)> handler) {
  native_listeners_[std::move(event)].push_back(std::move(handler));
}

void DesktopApp::emit_native(const std::string& event, const std::string& payload) {
  auto it = native_listeners_.find(event);
  if (it == native_listeners_.end()) return;
  for (auto& handler : it->second) handler(payload);
}

std::vector<std::string> DesktopApp::start_links() const {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args_.size(); ++i) {
    auto url = parse_link_url(args_[i]);
    if (url && url->scheme == context_.link_scheme) links.push_back(args_[i]);
  }
  return links;
}

void DesktopApp::deliver_links(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto url = parse_link_url(args[1]);
  if (!url || url->scheme != context_.link_scheme) return;
  OrderedJson urls = OrderedJson::array({args[1]});
  auto payload = dump_json(urls);
  if (payload) emit_native("deep-link://new-url", *payload);
}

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

void DesktopApp::page_ready(const std::string& window_label, std::string_view locale) {
  // Only a plain language tag goes into the log; anything else the page sent shows as "?".
  bool plain = locale.size() <= 16 && std::all_of(locale.begin(), locale.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created_);
  log_info(log_target::kLib, fmt::format("page ready in window \"{}\" ({}), {} ms after start", window_label,
                                         plain ? locale : std::string_view("?"), elapsed.count()));
}

bool DesktopApp::tray_shown() const { return tray_ && tray_->shown_by_a_host(); }

Status DesktopApp::emit(std::string_view event, const OrderedJson& payload) {
  auto text = dump_json(payload);
  if (!text) return std::unexpected(text.error());
  on_main_thread([this, name = std::string(event), text = std::move(*text)] {
    MainWindow* window = this->window("main");
    if (window == nullptr) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", text.c_str());
    auto* event_name = new std::string(name);
    webkit_web_view_call_async_javascript_function(
        window->web_view(),
        "return window.__VELKARO_DISPATCH__ ? window.__VELKARO_DISPATCH__(event, JSON.parse(payload)) : 0;", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> name(static_cast<std::string*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value != nullptr) {
            g_object_unref(value);
            return;
          }
          log_warn(log_target::kLib, fmt::format("emit {}: {}", *name, error->message));
          g_error_free(error);
        },
        event_name);
  });
  return {};
}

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

void DesktopApp::on_main_thread(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(work)), delete_function);
}

void DesktopApp::handle_page_call(const std::string& window_label, const std::string& message, PageReply reply) {
  auto call = parse_json_strict(message);
  if (!call || !call->is_object()) return reply({false, json_text("a call must be a JSON object")});
  auto cmd = call->find("cmd");
  if (cmd == call->end() || !cmd->is_string()) return reply({false, json_text("a call needs a \"cmd\" string")});
  std::string name = cmd->get<std::string>();
  auto found = call->find("args");
  Json args = found == call->end() || found->is_null() ? Json::object() : *found;

  if (name.starts_with("plugin:")) {
    if (!plugin_command_allowed(window_label, name)) {
      return reply({false, json_text(fmt::format("{} not allowed on window \"{}\"", name, window_label))});
    }
    auto bar = name.find('|');
    std::string group = name.substr(7, bar - 7);
    std::string command = name.substr(bar + 1);
    for (auto& plugin : plugins_) {
      auto groups = plugin->groups();
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) continue;
      return plugin->call(*this, command, args, std::move(reply));
    }
    return reply({false, json_text(fmt::format("{} not allowed on window \"{}\"", name, window_label))});
  }
  if (!command_handler_ || !command_handler_(name, std::move(args), reply)) reply(command_not_found(name));
}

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

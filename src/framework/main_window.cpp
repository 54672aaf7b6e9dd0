/*
 * Builds the GTK window and the WebKit view inside it, and turns the window's close button into an
 * event the application can veto. The constructor prepares the window, then the web context with
 * its languages and schemes, then the view with its page bridge, and loads the entry page last,
 * when all that the page relies on is in place. The window is not shown here: that is left to
 * show(). The remaining methods are thin GTK calls and belong on the main thread.
 */
#include "framework/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include <fmt/format.h>

#include "framework/app_icon.h"
#include "framework/application.h"
#include "framework/page_bridge.h"
#include "framework/page_scheme.h"
#include "framework_core/app_config.h"
#include "framework_core/web_view_language.h"
#include "platform/folders.h"

namespace velkaro {
namespace {

// Returns a pixbuf the caller must release. The first pixbuf only borrows the icon's bytes, so a
// full copy is made that outlives the icon. The bytes must be four per pixel without row padding,
// hence the stride of width * 4.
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
  // GTK takes references of its own to the pictures, so the list and our references are released
  // right after.
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

// Asks the application's handler before the window closes. TRUE stops GTK from destroying the
// window, which lets the handler hide it instead; without a handler prevent_default stays false
// and the window is destroyed.
int DesktopApp::on_delete_event(GtkWidget*, void*, void* data) {
  auto* app = static_cast<DesktopApp*>(data);
  MainWindow* window = app->window("main");
  if (window == nullptr) return FALSE;
  WindowEvent event{WindowEventKind::CloseRequested, false};
  app->window_event(*window, event);
  return event.prevent_default ? TRUE : FALSE;
}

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
  // CSS wants colour channels from 0 to 255, while the config has fractions from 0 to 1; adding
  // 0.5 rounds to the nearest, so 0.5 gives 127.5 + 0.5 = 128. Alpha stays a fraction, and the
  // doubled braces are fmt's way to print one.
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
  // The array borrows the text of languages, which must stay unchanged until the call below; the
  // null entry marks its end for WebKit.
  for (const auto& language : languages) language_list.push_back(language.c_str());
  language_list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web_context, language_list.data());
  register_page_schemes(web_context, app);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the view exists, so that the bridge is in place for the first page it loads.
  connect_page_bridge(content, app, label_);

  // The web context and the content manager can be given only while the view is being constructed,
  // so they are passed as properties here.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, so ours can go.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The same colour as the window's rule above, so that nothing flashes between the two while the
  // page loads.
  GdkRGBA background{config.background[0], config.background[1], config.background[2], config.background[3]};
  webkit_web_view_set_background_color(view_, &background);
  keep_page_on_app_origin(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // No file drops onto the page.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // The handler gets the application's address, so the application must outlive the window.
  g_signal_connect(window_, "delete-event", G_CALLBACK(DesktopApp::on_delete_event), &app);

  std::string entry = std::string(kAppOrigin) + std::string(config.entry);
  webkit_web_view_load_uri(view_, entry.c_str());
}

void MainWindow::show() { gtk_widget_show(window_); }
// Hiding keeps the window and its page alive, so show() brings the page back without loading it
// again.
void MainWindow::hide() { gtk_widget_hide(window_); }
void MainWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
void MainWindow::focus() { gtk_window_present(GTK_WINDOW(window_)); }
bool MainWindow::visible() const { return gtk_widget_get_visible(window_); }

}  // namespace velkaro

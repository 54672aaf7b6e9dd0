/*
 * Puts an icon with a menu into the desktop's tray over D-Bus, using the StatusNotifierItem
 * interface. Tray::create builds the menu, exports the item object and then requests a bus name;
 * once the name is owned, a watch on the tray watcher begins, and each appearance of the watcher
 * registers the item. Clicks, property reads and menu choices come back through the static
 * functions of TrayCallbacks, which receive the Tray as a bare pointer. The destructor therefore
 * has to end all these sources of callbacks.
 */
#include "framework/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"

namespace velkaro {
namespace {

// Registration passes a bus name and no path, and hosts then look for the item at this
// conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to export the menu and as the item's "Menu" property; the two must agree or a host
// finds no menu.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks calls and property reads against this description, so a new property needs an entry
// here and a case in TrayCallbacks::property.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// One ARGB32 image in network byte order, as the item's pixmaps are.
GVariant* pixmap(const IconImage& icon) {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  // Without a size the result is an empty list, still of the declared type.
  if (icon.width > 0 && icon.height > 0) {
    std::vector<std::uint8_t> argb(icon.rgba.size());
    // Moves alpha from last to first: the bytes 11 22 33 FF become FF 11 22 33. The bound i + 3
    // keeps an incomplete last pixel from being read past the end.
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    // The variant copies the bytes, so argb may go out of scope afterwards.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&images, "(ii@ay)", icon.width, icon.height, bytes);
  }
  return g_variant_builder_end(&images);
}

}  // namespace

struct TrayCallbacks {
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_name,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    std::string_view name = method_name;
    // Answered before the click is handled, so the host does not wait for on_click. This also uses
    // up the invocation, which must not be touched again. "Scroll" is answered too but has no
    // further effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!tray->options_.on_click) return;
    // A host reports a finished click: the button was pressed and released.
    if (name == "Activate") {
      tray->options_.on_click("left", "released");
    } else if (name == "SecondaryActivate") {
      tray->options_.on_click("middle", "released");
    } else if (name == "ContextMenu") {
      tray->options_.on_click("right", "released");
    }
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property_name,
                            GError**, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    std::string_view name = property_name;
    const auto& o = tray->options_;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(o.id.c_str());
    if (name == "Title") return g_variant_new_string(o.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(o.icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(o.icon_theme_path.c_str());
    if (name == "IconPixmap") return pixmap(tray->icon_);
    if (name == "ToolTip") {
      // The four fields are icon name, pixmaps, title and description; the tooltip text goes into
      // the title.
      return g_variant_new("(s@a(iiay)ss)", "", pixmap(tray->icon_), o.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(o.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velkaro-entry"));
    // The id was attached to the entry in create. Separators have neither an id nor this handler.
    if (id != nullptr && tray->options_.on_menu) tray->options_.on_menu(id);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      // A later successful registration lifts an earlier refusal, for example after the watcher
      // was restarted.
      static_cast<Tray*>(data)->refused_ = false;
      return;
    }
    // A cancelled call means the tray is gone.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      static_cast<Tray*>(data)->refused_ = true;
      log_warn(log_target::kLib, fmt::format("tray: {}", error->message));
    }
    g_error_free(error);
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Tray*>(data)->register_with_watcher();
  }

  static void name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    // The name can be acquired again after a loss; a second watch would register the item twice
    // and overwrite the id needed to end the first.
    if (tray->watch_id_ != 0) return;
    // Registered whenever a tray host's watcher is (or later comes) on the bus.
    tray->watch_id_ = g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                                     watcher_vanished, tray, nullptr);
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    if (!tray->bus_name_.empty()) log_info(log_target::kLib, "tray: no tray host on the session bus");
  }
};

// Any early return destroys the half-built tray, and the destructor releases just the parts that
// were set. The callbacks may keep tray.get(), since returning the unique_ptr does not move the
// object itself.
Result<std::unique_ptr<Tray>> Tray::create(GDBusConnection* bus, TrayOptions options, const IconImage& icon) {
  if (bus == nullptr) {
    return std::unexpected(AppError::io_kind(IoKind::Other, "tray: no session bus"));
  }
  std::unique_ptr<Tray> tray(new Tray(bus, std::move(options), icon));
  tray->cancellable_ = g_cancellable_new();

  tray->menu_root_ = dbusmenu_menuitem_new();
  for (const auto& entry : tray->options_.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (item == nullptr) return std::unexpected(AppError::io_kind(IoKind::Other, "tray: cannot create a menu entry"));
    // An entry with an empty id becomes a separator, and its text is ignored.
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      // The entry owns this copy of the id and frees it with g_free.
      g_object_set_data_full(G_OBJECT(item), "velkaro-entry", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(TrayCallbacks::activated),
                       tray.get());
    }
    dbusmenu_menuitem_child_append(tray->menu_root_, item);
    // The menu root holds its own reference to the entry.
    g_object_unref(item);
  }
  tray->menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(tray->menu_server_, tray->menu_root_);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) {
    auto failure = AppError::io_kind(IoKind::Other, fmt::format("tray: {}", error->message));
    g_error_free(error);
    return std::unexpected(failure);
  }
  static const GDBusInterfaceVTable vtable = {TrayCallbacks::method, TrayCallbacks::property, nullptr, {}};
  tray->object_id_ =
      g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, tray.get(), nullptr, &error);
  // The registration keeps its own reference to the interface, so the node can go whether or not
  // it succeeded.
  g_dbus_node_info_unref(node);
  if (tray->object_id_ == 0) {
    auto failure = AppError::io_kind(IoKind::Other, fmt::format("tray: {}", error->message));
    g_error_free(error);
    return std::unexpected(failure);
  }
  // Process 4242 gets "org.kde.StatusNotifierItem-4242-1", so two running programs do not compete
  // for one name.
  tray->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // Requested last: when the name appears on the bus, the item and its menu are already there to
  // be read.
  tray->name_id_ = g_bus_own_name_on_connection(bus, tray->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                TrayCallbacks::name_acquired, nullptr, tray.get(), nullptr);
  return tray;
}

// Does not wait for the watcher; the outcome arrives in TrayCallbacks::registered, which updates
// refused_.
void Tray::register_with_watcher() {
  g_dbus_connection_call(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         TrayCallbacks::registered, this);
}

// Asks the watcher each time, so the answer follows hosts that come and go. The call blocks for up
// to 2000 ms.
bool Tray::shown_by_a_host() const {
  if (refused_) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (reply == nullptr) {
    // No watcher, a watcher that hangs or a closed bus: nothing shows the icon. A watcher
    // that merely lacks the property is believed to have its host.
    bool no_watcher = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
    g_error_free(error);
    return !no_watcher;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A value that is not a boolean counts as a host being present, in line with the missing
  // property above.
  bool hosted = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return hosted;
}

Tray::~Tray() {
  if (cancellable_ != nullptr) {
    // Cancelled first, so a registration still under way ends in the branch that leaves the Tray
    // alone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  // An id of 0 means the step was not reached in create; the remaining calls stop the callbacks
  // that hold this pointer before the object is gone.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (menu_root_ != nullptr) g_object_unref(menu_root_);
}

}  // namespace velkaro

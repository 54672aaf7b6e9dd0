/*
 * Plays the tray's part of the StatusNotifierItem protocol on the session bus, so that a GUI test
 * can find an item, read its properties and menu, and click it. If the watcher name is free, the
 * constructor starts a thread that claims it, and the bus callbacks append each registration to a
 * shared list under a mutex. wait_for_item reads that list, or searches the names on the bus when
 * another process owns the watcher. The name it returns is the service argument for the other
 * calls, which block on D-Bus and turn a failed call into an empty or default result.
 */
#include "gui/tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

namespace velkaro::test {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
// Registrations in order of arrival, guarded by g_mutex. A position here is the index
// wait_for_item takes, and an item that registers twice holds two positions.
std::vector<std::string> g_items;

// GDBus checks incoming calls against this description before it runs a callback, so
// watcher_method can unpack its argument as a string without testing the type.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

// An argument such as /org/example/Item from sender :1.42 is stored as :1.42, while a bus name is
// stored as it stands. RegisterStatusNotifierHost gets a reply but leaves no record.
void watcher_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may name itself by a path only; then its sender is the service.
    std::string name = service != nullptr && service[0] != '/' ? service : sender;
    {
      std::lock_guard lock(g_mutex);
      g_items.push_back(name);
    }
    // The lock is released by now, so a woken wait_for_item can take it at once.
    g_changed.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Of the properties declared in the XML, only the item list is left at this point.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(g_mutex);
  for (const auto& i : g_items) g_variant_builder_add(&items, "s", i.c_str());
  return g_variant_builder_end(&items);
}

// GDBus hands out one shared connection per process with a new reference, so each caller must
// unref it. Null means the bus could not be reached.
GDBusConnection* session() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// Blocks for up to five seconds. Null stands for no bus, an error reply or a timeout alike;
// otherwise the caller owns the reply, which is a tuple even for a single value.
GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
  GDBusConnection* bus = session();
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

GVariant* item_property(const std::string& service, const char* name) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Unpacking the variant gives value a reference of its own, so it outlives the reply and the
  // caller has to unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

TrayHost::TrayHost() {
  GDBusConnection* bus = session();
  if (bus == nullptr) return;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Stays FALSE when the query fails, and the constructor then tries to set up its own watcher.
  gboolean taken = FALSE;
  if (owner != nullptr) {
    g_variant_get(owner, "(b)", &taken);
    g_variant_unref(owner);
  }
  g_object_unref(bus);
  if (taken) {
    // Another host's watcher: items are found by their names on the bus instead.
    ready_ = true;
    return;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::mutex started_mutex;
  std::condition_variable started;
  bool done = false;
  thread_ = std::thread([&] {
    // GDBus delivers calls on an object to the context that was the thread default at
    // registration. This must therefore come before the object is registered, or the callbacks
    // would not run in loop_.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {watcher_method, watcher_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // already finds the object behind it.
    unsigned id = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0],
                                                    &vtable, nullptr, nullptr, nullptr);
    // Flag 4 asks the bus not to queue the request. If another process took the name after the
    // check above, the result is not 1 and ready_ stays false.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    {
      std::lock_guard lock(started_mutex);
      ready_ = id != 0 && result == 1;
      done = true;
    }
    started.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection, id);
    g_dbus_node_info_unref(node);
    g_object_unref(connection);
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(started_mutex);
  // Testing done covers both a spurious wakeup and a thread that finishes its setup before this
  // wait begins.
  started.wait(lock, [&] { return done; });
}

TrayHost::~TrayHost() {
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
  }
  // The thread uses loop_ and context_ until it ends, so it is joined before either is released.
  if (thread_.joinable()) thread_.join();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

// Returns nullopt once the limit has passed; a limit of zero gives nullopt without looking at the
// list.
std::optional<std::string> TrayHost::wait_for_item(std::chrono::seconds limit, std::size_t index) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock lock(g_mutex);
      if (g_items.size() > index) return g_items[index];
      if (loop_ != nullptr) {
        // Waits in short slices so that the deadline is checked again even if nothing registers.
        g_changed.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
    }
    // Another host's watcher: look for the item's name on the bus.
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr);
    if (names != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      std::optional<std::string> found;
      g_variant_get(names, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name)) {
        // The last match wins and index plays no part here. Assigning to found copies the text,
        // which belongs to names and goes away with it.
        if (g_str_has_prefix(name, "org.kde.StatusNotifierItem-")) found = name;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
      if (found) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

// Handles strings, object paths (as Menu has) and the tooltip structure, whose third field is its
// title. Any other type gives nullopt, the same as a failed read.
std::optional<std::string> TrayHost::item_property_text(const std::string& service, const char* name) {
  GVariant* value = item_property(service, name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    out = title;
  }
  g_variant_unref(value);
  return out;
}

bool TrayHost::item_is_menu(const std::string& service) {
  GVariant* value = item_property(service, "ItemIsMenu");
  // An unreadable property counts as true, so false always comes from the item itself.
  if (value == nullptr) return true;
  bool is_menu = g_variant_get_boolean(value);
  g_variant_unref(value);
  return is_menu;
}

// Returns the top-level entries only, although depth -1 asks for the whole tree. A child with id 5
// and only a type of separator becomes {5, "separator", ""}.
std::vector<TrayEntry> TrayHost::menu(const std::string& service) {
  std::vector<TrayEntry> entries;
  auto path = item_property_text(service, "Menu");
  if (!path) return entries;
  // An empty list of names asks dbusmenu for all properties.
  const gchar* names[] = {nullptr};
  GVariant* reply = call(service, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, names));
  if (reply == nullptr) return entries;
  // The reply is a revision followed by the layout, and the layout is id, properties and children.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is wrapped in a variant and has to be unboxed before its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    TrayEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Takes an id reported by menu(). True means the item answered the call, not that the entry's
// action has taken effect.
bool TrayHost::click_entry(const std::string& service, int id) {
  auto path = item_property_text(service, "Menu");
  if (!path) return false;
  GVariant* reply = call(service, path->c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// As with click_entry, true only means that a reply came. The two zeros are the screen position
// passed along with the click.
bool TrayHost::activate(const std::string& service) {
  GVariant* reply = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace velkaro::test

/*
 * Plays the desktop notification service on a private D-Bus session bus and records what clients
 * send to it. The constructor starts the bus, connects, registers the object, takes the well-known
 * name and then hands the GLib context to a thread that runs the main loop. Calls are handled on
 * that thread, while the test reads the recorded list from its own, so a mutex and a condition
 * variable join the two. A failed setup step leaves ready() false, and the destructor releases
 * whatever was made.
 */
#include "support/notification_server.h"

#include <gio/gio.h>

namespace velkaro::test {

namespace {

// GIO checks incoming arguments and outgoing replies against these signatures, so they must agree
// with the format strings in on_call.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// The mutex guards seen and next_id, which both sides use; the GLib pointers are set before the
// thread starts.
struct TestNotificationServer::Impl {
  GTestDBus* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SeenNotification> seen;
  // Starts at 1 because 0 stands for "no notification" in Notify's replaces argument.
  std::uint32_t next_id = 1;

  // Runs on the loop's thread, because registration took place with that loop's context as the
  // thread default.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      gint32 timeout = 0;
      // The "&s" strings are borrowed from parameters and must not be freed, while the two
      // iterators are owned here and are freed below.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      // Copies the strings, so the record outlives the call. Actions arrive as alternating keys
      // and labels, so one button such as "default", "Open" counts as 2.
      SeenNotification n{app, summary, body, icon, g_variant_iter_n_children(actions)};
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::uint32_t id = 0;
      {
        std::lock_guard lock(self->mutex);
        // A call that replaces an earlier notification is also added as a further entry with a new
        // id.
        self->seen.push_back(std::move(n));
        id = self->next_id++;
      }
      // The lock is already released, so a woken waiter can take it at once. Recording before
      // replying means that a client which has its id finds the notification in seen().
      self->arrived.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "velkaro", "1", "1.2"));
    } else {
      // Of the declared methods CloseNotification ends up here; it gets an empty reply and the
      // recorded list stays as it is.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

TestNotificationServer::TestNotificationServer() : impl_(std::make_unique<Impl>()) {
  impl_->bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(impl_->bus);
  const gchar* address = g_test_dbus_get_bus_address(impl_->bus);
  if (address == nullptr) return;
  impl_->context = g_main_context_new();
  // GIO delivers an object's method calls to the context that is the thread default at
  // registration, so this must come before it.
  g_main_context_push_thread_default(impl_->context);
  GError* error = nullptr;
  impl_->connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  bool ok = impl_->connection != nullptr;
  if (ok) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::on_call, nullptr, nullptr, {}};
    ok = g_dbus_connection_register_object(impl_->connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                           &vtable, impl_.get(), nullptr, nullptr) != 0;
    g_dbus_node_info_unref(node);
  }
  if (ok) {
    // The name is requested after the object is registered, so a client that sees the name owned
    // also finds the object.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 0x4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call fails, which then counts as not owning the name.
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    ok = result == 1;  // the primary owner
  }
  if (error != nullptr) g_error_free(error);
  // Done on success and failure alike, so the test's thread gets its former default context back;
  // the loop's thread pushes this one for itself.
  g_main_context_pop_thread_default(impl_->context);
  if (!ok) return;
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // The thread holds a bare pointer to the Impl, so it must be joined before impl_ is destroyed.
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  ready_ = true;
}

// The order matters: the loop ends and its thread is joined first, so no handler is running when
// the connection is closed, and the bus goes down last.
TestNotificationServer::~TestNotificationServer() {
  if (impl_->loop != nullptr) {
    g_main_loop_quit(impl_->loop);
    g_main_context_wakeup(impl_->context);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->connection != nullptr) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  if (impl_->context != nullptr) g_main_context_unref(impl_->context);
  if (impl_->bus != nullptr) {
    g_test_dbus_down(impl_->bus);
    g_object_unref(impl_->bus);
  }
}

std::vector<SeenNotification> TestNotificationServer::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenNotification> TestNotificationServer::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before waiting, so notifications that came earlier count. When the
  // time runs out the list may be shorter than asked: with count 2 and one arrival, it holds one.
  impl_->arrived.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
  return impl_->seen;
}

}  // namespace velkaro::test

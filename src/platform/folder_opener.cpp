#include "platform/folder_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "log/log.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

AppError invalid_path(std::string text) { return new_coded_error(ErrorCode::InvalidPath, std::move(text)); }

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// How long the session bus may take to accept us; a working one takes milliseconds.
constexpr auto kBusConnectWait = std::chrono::seconds(5);

// A connection of our own to the session bus, when there is one; never starts a bus.
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string bus_address;
  if (address != nullptr && address[0] != '\0') {
    bus_address = address;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    std::error_code ec;
    fs::path socket = fs::path(runtime) / "bus";
    if (!fs::exists(socket, ec)) return nullptr;
    bus_address = "unix:path=" + socket.native();
  } else {
    return nullptr;
  }
  // A bus that takes the connection and never answers would hold the command for good.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable done;
  bool connected = false;
  std::thread deadline([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, kBusConnectWait, [&] { return connected; })) g_cancellable_cancel(cancel);
  });
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  {
    std::lock_guard lock(mutex);
    connected = true;
  }
  done.notify_one();
  deadline.join();
  g_object_unref(cancel);
  if (bus == nullptr && error != nullptr) g_error_free(error);
  return bus;
}

bool show_items(const std::string& uri) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                -1, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply != nullptr;
}

Result<std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(invalid_path(gerror_text(error, "not a file path")));
  std::string out(uri);
  g_free(uri);
  return out;
}

// The folder's default handler, started with standard input and output kept from it (the
// headless host speaks on them, and a file manager that prints or stays open would take them).
bool launch_folder_handler(const fs::path& folder, const std::string& uri, std::string& why) {
  GFile* file = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  GAppInfo* handler = g_file_query_default_handler(file, nullptr, &error);
  g_object_unref(file);
  if (handler == nullptr) {
    why = gerror_text(error, "no handler");
    return false;
  }
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  bool launched = false;
  if (G_IS_DESKTOP_APP_INFO(handler)) {
    int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                                  G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                                                  nullptr, -1, null_out, -1, &error);
    if (null_out >= 0) ::close(null_out);
  } else {
    launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
  }
  g_object_unref(handler);
  if (!launched) why = gerror_text(error, "the handler cannot be started");
  return launched;
}

// No opener opened the folder: the desktop's failure, not the folder's, so not InvalidPath.
AppError not_opened(const fs::path& folder, std::string_view why) {
  return AppError::io_kind(IoKind::Other, fmt::format("the folder {} could not be opened: {}", display_path(folder), why));
}

// How long xdg-open may take to fail. One still running by then has handed the folder
// to a program that stays open (some desktops wait for it), which counts as shown.
constexpr auto kOpenerVerdictWait = std::chrono::seconds(2);

// The desktop's own opener, for a session where neither a file manager on the bus nor
// a GIO handler for folders is there to ask.
Status open_with_xdg_open(const fs::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output stay ours: the headless host speaks on them.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string target = folder.native();
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::unexpected(not_opened(folder, fmt::format("xdg-open cannot be started: {}", std::strerror(spawned))));
  }
  // A thread of its own reaps the opener, however long it runs.
  auto verdict = std::make_shared<std::promise<int>>();
  std::future<int> exited = verdict->get_future();
  std::thread([pid, verdict] {
    int status = 0;
    pid_t reaped = -1;
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    verdict->set_value(reaped == pid ? status : 0);
  }).detach();
  if (exited.wait_for(kOpenerVerdictWait) == std::future_status::timeout) return {};
  int status = exited.get();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(not_opened(folder, "xdg-open found no way to open it"));
}

}  // namespace

Status reveal_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(invalid_path(ec.message()));
  if (!fs::exists(fs::symlink_status(absolute, ec))) {
    return std::unexpected(invalid_path(io_error_at(ENOENT, absolute).text()));
  }
  auto uri = file_uri(absolute);
  if (!uri) return std::unexpected(uri.error());
  if (show_items(*uri)) return {};

  // No file manager on the bus: open the folder that holds the item, never the item.
  fs::path folder = absolute.parent_path();
  auto folder_uri = file_uri(folder);
  if (!folder_uri) return std::unexpected(folder_uri.error());
  std::string why;
  if (launch_folder_handler(folder, *folder_uri, why)) return {};
  log_warn(log_target::kLib,
           fmt::format("no folder handler opens {} ({}); trying xdg-open", display_path(folder), why));
  return open_with_xdg_open(folder);
}

}  // namespace velkaro

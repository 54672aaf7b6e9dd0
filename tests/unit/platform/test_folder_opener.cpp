/*
 * Drives reveal_path through its outcomes: a path that does not exist, a file manager answering on
 * the session bus, a registered folder handler, xdg-open, and a bus that stays silent. Each test
 * builds a small desktop in a temporary folder and points environment variables at it, so servers,
 * files and variables must be in place before reveal_path is called. PrivateBus runs a
 * dbus-daemon, and FakeFileManager serves ShowItems on it from a second thread, sharing its list
 * of URIs with the test under a mutex. Where a program opens the folder instead, it writes its
 * argument to a file that the test compares with the expected folder.
 */
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/folder_opener.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::ScopedEnv;
using test::write_file;

// A session bus of our own, with nothing on it.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
    // argv takes mutable char pointers, so the options are named strings that outlive the
    // posix_spawnp call.
    std::string config = "--session";
    std::string address = "--address=unix:path=" + socket_.native();
    // Without a fork the spawned process is the daemon itself, so daemon_ stays the right pid to
    // signal and reap.
    std::string nofork = "--nofork";
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), address.data(), nofork.data(), nullptr};
    // posix_spawnp returns an error number on failure; daemon_ goes back to -1 then, which
    // running() and the destructor test for.
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) daemon_ = -1;
    // The daemon creates its socket some time after the spawn. Poll for it, 250 times 20 ms, so 5
    // seconds at most; running() tells afterwards whether it came.
    for (int i = 0; i < 250 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~PrivateBus() {
    // kill() with pid -1 would signal every process this user may signal, so a daemon that never
    // started must be skipped. The waitpid leaves no zombie behind.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool running() const { return daemon_ > 0 && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.native(); }

 private:
  fs::path socket_;
  pid_t daemon_ = -1;
};

// A file manager of our own on a private session bus, recording what it was asked to show.
class FakeFileManager {
 public:
  // Returns when serve() has finished its setup or after 10 seconds. A failed setup does not
  // throw, so a test must check ready() before it relies on the object.
  explicit FakeFileManager(const fs::path& dir) : bus_(dir) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return ready_; });
  }
  // g_main_loop_quit may be called from another thread: it makes g_main_loop_run in serve()
  // return. The join has to come before the members are destroyed, since serve() uses them until
  // its end.
  ~FakeFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return bus_.address(); }
  // Reports owned_, not ready_: ready_ only says that setup is over, and it is set when the
  // connection failed too.
  bool ready() const { return owned_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // A static function because GDBus takes a plain C callback; the object comes back through the
  // user data given at registration. It runs on the server thread.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The iterator is allocated here and must be freed, while "&s" only borrows the string from
      // parameters.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      // The lock ends with this block, before the reply is sent. The caller therefore gets its
      // answer after the URIs are stored, and shown() is complete once reveal_path returns.
      std::lock_guard lock(fm->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    // An empty reply, sent for any method, so that the caller is not left waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Pushing this one first makes on_call run in the loop below, not in the test's thread.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // The address is passed directly, since the test sets DBUS_SESSION_BUS_ADDRESS only once this
    // object is up. The message bus flag makes GIO say Hello to the daemon, which must happen
    // before other calls such as RequestName.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds the object.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      owned_ = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
      g_dbus_node_info_unref(node);
    }
    {
      // owned_ is written before this lock is taken, so the constructor, woken under the same
      // mutex, also sees its final value.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    if (bus != nullptr) g_main_loop_run(loop_);
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Declared first, so the daemon is up before the thread starts and is stopped only after the
  // other members are gone.
  PrivateBus bus_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

// The path must be absolute, as g_filename_to_uri requires. It escapes special characters: "folder
// with space" becomes "folder%20with%20space".
std::string uri_of(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out(uri);
  g_free(uri);
  return out;
}

TEST(RevealPath, AMissingPathIsInvalid) {
  test::TempDir dir;
  auto shown = reveal_path(dir / "missing");
  ASSERT_FALSE(shown);
  EXPECT_EQ(error_code(shown.error()), ErrorCode::InvalidPath);
  // The same failure through the manager's command, where the error code arrives as a string.
  auto manager = test::make_test_manager();
  auto answer = call(*manager->manager, "reveal_path", {{"path", (dir / "missing").native()}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "invalid_path");
}

TEST(RevealPath, TheFileManagerShowsTheItem) {
  test::TempDir dir;
  FakeFileManager file_manager(dir.path());
  ASSERT_TRUE(file_manager.ready());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", file_manager.address());
  fs::path item = dir / "folder with space" / "item.zip";
  write_file(item, "zip");
  ASSERT_TRUE(reveal_path(item));
  EXPECT_EQ(file_manager.shown(), (std::vector<std::string>{uri_of(item)}));
}

TEST(RevealPath, WithoutAFileManagerTheHoldingFolderOpens) {
  test::TempDir dir;
  // With the address unset GIO can still look for a bus socket in XDG_RUNTIME_DIR, so both
  // variables go; otherwise the file manager of the machine running the test could answer.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "share").native());
  ScopedEnv data_home("XDG_DATA_HOME", (dir / "data-home").native());
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").native());
  fs::path record = dir / "opened.txt";
  // The shell takes "sh" as $0 and the folder from %f as $1. printf adds no newline, so the record
  // can be compared with the path as it is.
  write_file(dir / "share" / "applications" / "recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=inode/directory;\n"
             "Exec=/bin/sh -c 'printf %s \"$1\" > " + record.native() + "' sh %f\n");
  write_file(dir / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=recorder.desktop\n");
  fs::path item = dir / "docs" / "item.zip";
  write_file(item, "zip");

  ASSERT_TRUE(reveal_path(item));
  // The handler runs on its own after reveal_path returns. The redirection creates an empty file
  // before printf fills it, hence the size check next to the existence check.
  for (int i = 0; i < 250 && (!fs::exists(record) || fs::file_size(record) == 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(test::read_file(record), (dir / "docs").native());  // the folder, not the item
}

// A session that has a bus but no file manager on it, and no program that GIO would
// open a folder with: the desktop's opener is asked. PATH holds a stand-in for it.
struct BareSession {
  // The bus starts after the data folders are set, so it has no service to start either.
  explicit BareSession(const fs::path& dir)
      : data_dirs("XDG_DATA_DIRS", (dir / "share").native()),
        data_home("XDG_DATA_HOME", (dir / "data-home").native()),
        config_home("XDG_CONFIG_HOME", (dir / "config").native()),
        config_dirs("XDG_CONFIG_DIRS", (dir / "config-dirs").native()),
        path("PATH", (dir / "bin").native() + ":/usr/bin:/bin"),
        bus(dir),
        bus_address("DBUS_SESSION_BUS_ADDRESS", bus.address()) {
    fs::create_directories(dir / "bin");
  }
  // An xdg-open that records its argument and ends with the status.
  void opener(const fs::path& bin, const fs::path& record, int status) {
    fs::path script = bin / "xdg-open";
    // The record is written before the exit, so an opener that fails still shows what it was asked
    // to open.
    write_file(script, "#!/bin/sh\nprintf %s \"$1\" > '" + record.native() + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // Members are built in this order, whatever the initialiser list says: the daemon inherits the
  // variables above it, and bus_address needs the bus to exist. PATH keeps the system folders
  // because dbus-daemon is looked up there too.
  ScopedEnv data_dirs, data_home, config_home, config_dirs, path;
  PrivateBus bus;
  ScopedEnv bus_address;
};

TEST(RevealPath, WithoutAFileManagerOrFolderHandlerXdgOpenOpensTheHoldingFolder) {
  test::TempDir dir;
  BareSession session(dir.path());
  // Without a running bus the test would exercise a missing bus, not a missing file manager.
  ASSERT_TRUE(session.bus.running());
  fs::path record = dir / "opened.txt";
  session.opener(dir / "bin", record, 0);
  fs::path item = dir / "logs folder" / "item.zip";
  write_file(item, "zip");

  ASSERT_TRUE(reveal_path(item));
  // Read at once, without polling: reveal_path has to wait for xdg-open to end, as its exit status
  // decides the result.
  EXPECT_EQ(test::read_file(record), (dir / "logs folder").native());  // the folder, not the item
}

// The folder is fine, the desktop could not open it: not the folder's fault, and the
// error names the folder.
TEST(RevealPath, WhenXdgOpenFailsOrIsMissingTheFolderIsNotOpened) {
  test::TempDir dir;
  BareSession session(dir.path());
  ASSERT_TRUE(session.bus.running());
  fs::path item = dir / "docs" / "item.zip";
  write_file(item, "zip");

  // "No method available": the opener ends with status 3.
  fs::path record = dir / "opened.txt";
  session.opener(dir / "bin", record, 3);
  auto failed = reveal_path(item);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_code(failed.error()), ErrorCode::Io);
  EXPECT_NE(failed.error().text().find("the folder " + (dir / "docs").native() + " could not be opened"),
            std::string::npos)
      << failed.error().text();
  EXPECT_EQ(test::read_file(record), (dir / "docs").native());

  // This folder is never created, so no xdg-open can be found at all, and the earlier script is
  // out of reach.
  ScopedEnv no_opener("PATH", (dir / "empty").native());
  auto missing = reveal_path(item);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::Io);
  EXPECT_NE(missing.error().text().find((dir / "docs").native()), std::string::npos) << missing.error().text();
}


// A session bus that takes the connection and never answers, as a hung bus daemon does:
// the command gives up on it and opens the folder another way.
TEST(RevealPath, ABusThatNeverAnswersIsPassedOver) {
  test::TempDir dir;
  BareSession session(dir.path());
  fs::path socket_path = dir / "silent-bus";
  // Close-on-exec keeps the listening socket out of programs started during the test.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array. The strict comparison leaves room for the terminating zero that
  // strcpy writes.
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Nobody calls accept: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  // Overrides the address of the session's working bus, which stays up but is no longer the one
  // looked up.
  ScopedEnv silent("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.native());
  fs::path record = dir / "opened.txt";
  session.opener(dir / "bin", record, 0);
  fs::path item = dir / "docs" / "item.zip";
  write_file(item, "zip");

  // On a thread of its own, so that a call that never returns fails the test, not hangs it.
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> shown = outcome->get_future();
  // The thread is detached and may outlive the test, so it holds its own share of the promise and
  // its own copy of the path.
  std::thread([outcome, item] { outcome->set_value(reveal_path(item).has_value()); }).detach();
  ASSERT_EQ(shown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(shown.get());
  EXPECT_EQ(test::read_file(record), (dir / "docs").native());
  ::close(listener);
}

}  // namespace
}  // namespace velkaro

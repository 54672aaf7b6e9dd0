#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "commands/app_commands.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "state/settings.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::ScopedEnv;
using test::write_file;

struct Entry {
  std::string name;
  std::string bytes;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;
};

std::vector<Entry> read_archive(const fs::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) throw std::runtime_error("not a zip archive: " + path.native());
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(zip, index, 0, &st);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_file_get_external_attributes(zip, index, 0, &e.opsys, &e.attributes);
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    e.bytes.resize(st.size);
    if (st.size > 0) zip_fread(file, e.bytes.data(), st.size);
    zip_fclose(file);
    entries.push_back(std::move(e));
  }
  zip_close(zip);
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

const Entry& entry(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no entry " + name);
}

struct LogArchiveTest : ::testing::Test {
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  ScopedEnv wine_prefix{"WINEPREFIX", (fixture->dir / "no-prefix").native()};
  ScopedEnv home{"HOME", (fixture->dir / "home").native()};
  ScopedEnv config{"XDG_CONFIG_HOME", (fixture->dir / "home" / ".config").native()};
  fs::path logs = logs_dir(manager.state_root);
};

TEST_F(LogArchiveTest, EntriesInTheirOrderWithTheirRules) {
  write_file(logs / "manager.log", "log line\n");
  write_file(logs / "exact.log", std::string(kMaxArchivedFileBytes, 'x'));
  write_file(logs / "over.log", std::string(kMaxArchivedFileBytes + 1, 'y'));
  fs::create_directories(logs / "folder");
  fs::create_symlink(logs / "manager.log", logs / "link.log");
  ASSERT_TRUE(save_settings(settings_path(manager.roaming_root), ManagerSettings{}));

  fs::path client = fixture->dir / "Tanki";
  test::write_client_folder(client);
  write_file(client / "python.log", "python");
  write_file(client / "mods" / "1.35.0.1" / "velkaro.hangar_1.mtmod", "12345");
  fs::create_directories(client / "mods" / "1.35.0.1" / "sub");
  fs::path configs = modpack_config_dir(client);
  write_file(configs / "config.json",
             "\xEF\xBB\xBF{\"z\":1,\"bind_code\":\"SECRET\",\"server_url\":\"\",\"nested\":{\"send_stats\":\"yes\","
             "\"bind_code\":\"DEEP\",\"keep\":\"k\"},\"list\":[{\"settings_include_x\":\"v\"}],\"a\":true}");
  write_file(configs / "components.json", "not json at all");
  write_file(configs / "profiles.json",
             R"({"profiles":[{"data":{"config":{"upload_replays":"x","bind_code":5,"plain":"p","send_ids":[1,2],)"
             R"("share_settings":false,"server_url":null,"settings_target":{"host":"h"}}}}]})");
  test::ClientStateFixture state(manager.state_root, client);
  state.write_client_ini();
  state.park("velkaro.off_1.mtmod", "abc");
  manager.settings.value.manual_clients = {client};

  fs::path archive = fixture->dir / "out" / "logs.zip";
  ASSERT_TRUE(write_log_archive(manager, archive));
  auto entries = read_archive(archive);
  std::string p = "clients/" + client_key(client);
  EXPECT_EQ(names_of(entries)[0].substr(0, 8), "manager/");
  std::vector<std::string> names = names_of(entries);
  std::vector<std::string> manager_logs(names.begin(), names.begin() + 2);
  std::sort(manager_logs.begin(), manager_logs.end());
  EXPECT_EQ(manager_logs, (std::vector<std::string>{"manager/exact.log", "manager/manager.log"}));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"manager/settings.json", p + "/client.txt", p + "/listing.txt", p + "/python.log",
                                      p + "/version.xml", p + "/configs/config.json", p + "/configs/components.json",
                                      p + "/configs/profiles.json", p + "/state/client.ini"}));

  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, std::mktime(&epoch)) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
  }
  EXPECT_EQ(entry(entries, "manager/exact.log").bytes.size(), kMaxArchivedFileBytes);
  EXPECT_EQ(entry(entries, p + "/client.txt").bytes, client.native() + "\n1.35.0.1\n");
  EXPECT_EQ(entry(entries, p + "/listing.txt").bytes,
            "mods: " + (client / "mods" / "1.35.0.1").native() + "\n  velkaro.hangar_1.mtmod (5 B)\n" +
                "res_mods: " + (client / "res_mods" / "1.35.0.1").native() + "\n\n" +
                "disabled: " + (state.dir() / "disabled").native() + "\n  velkaro.off_1.mtmod (3 B)\n");
  // Private keys are redacted wherever they are; the document is rewritten with sorted keys.
  EXPECT_EQ(entry(entries, p + "/configs/config.json").bytes,
            "{\n  \"a\": true,\n  \"bind_code\": \"<redacted>\",\n  \"list\": [\n    {\n"
            "      \"settings_include_x\": \"<redacted>\"\n    }\n  ],\n  \"nested\": {\n"
            "    \"bind_code\": \"<redacted>\",\n    \"keep\": \"k\",\n    \"send_stats\": \"<redacted>\"\n  },\n"
            "  \"server_url\": \"\",\n  \"z\": 1\n}");
  // A document that does not parse could hide a private key: it is left out behind a marker.
  EXPECT_EQ(entry(entries, p + "/configs/components.json").bytes, kUnredactableDocument);
  // A private key's value of any type is redacted whole; null, like the empty text, stays.
  Json profiles = Json::parse(entry(entries, p + "/configs/profiles.json").bytes);
  EXPECT_EQ(profiles["profiles"][0]["data"]["config"], Json::parse(R"({"upload_replays":"<redacted>",
      "bind_code":"<redacted>","plain":"p","send_ids":"<redacted>","share_settings":"<redacted>",
      "server_url":null,"settings_target":"<redacted>"})"));
}

TEST_F(LogArchiveTest, SpecialAndOversizedFilesAreLeftOutWithoutWaiting) {
  write_file(logs / "manager.log", "log line\n");
  ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0644), 0);
  fs::create_directories(manager.roaming_root / "manager");
  fs::create_symlink("/dev/zero", settings_path(manager.roaming_root));
  {
    // Sparse: it claims far more than the limit and holds nothing.
    std::ofstream(logs / "sparse.log").close();
    fs::resize_file(logs / "sparse.log", std::uintmax_t{200} << 30);
  }
  fs::path archive = fixture->dir / "special.zip";
  ASSERT_TRUE(write_log_archive(manager, archive));
  EXPECT_EQ(names_of(read_archive(archive)), (std::vector<std::string>{"manager/manager.log"}));
}

TEST_F(LogArchiveTest, AClientWithoutFoldersAndNoClients) {
  fs::path archive = fixture->dir / "a.zip";
  // Nothing to archive at all is still an archive.
  ASSERT_TRUE(write_log_archive(manager, archive));
  EXPECT_TRUE(read_archive(archive).empty());

  write_file(logs / "manager.log", "x");
  ASSERT_TRUE(write_log_archive(manager, archive));  // the same name again: overwritten
  EXPECT_EQ(names_of(read_archive(archive)), (std::vector<std::string>{"manager/manager.log"}));

  fs::path bare = fixture->dir / "Bare";
  test::write_client_folder(bare, {.tanki_exe = false});
  manager.settings.value.manual_clients = {bare};
  ASSERT_TRUE(write_log_archive(manager, archive));
  auto entries = read_archive(archive);
  std::string p = "clients/" + client_key(bare);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manager/manager.log", p + "/client.txt", p + "/listing.txt", p + "/version.xml"}));
  EXPECT_EQ(entry(entries, p + "/listing.txt").bytes,
            "mods: " + (bare / "mods" / "1.35.0.1").native() + "\n\nres_mods: " +
                (bare / "res_mods" / "1.35.0.1").native() + "\n\ndisabled: " +
                (client_state_dir(manager.state_root, bare) / "disabled").native() + "\n\n");
}

TEST_F(LogArchiveTest, AFileThatCannotBeWrittenFailsWithIo) {
  fs::path archive = fixture->dir / "blocked.zip";
  write_file(archive / "inside", "x");  // a non-empty folder where the archive goes
  auto written = write_log_archive(manager, archive);
  ASSERT_FALSE(written);
  EXPECT_EQ(error_code(written.error()), ErrorCode::Io);
}

TEST_F(LogArchiveTest, CommandWritesToTheDesktop) {
  fs::path desktop = fixture->dir / "home" / "Desktop";
  fs::create_directories(desktop);
  auto answer = call(manager, "collect_logs");
  ASSERT_TRUE(answer.ok) << answer.value;
  fs::path path = answer.value.get<std::string>();
  EXPECT_EQ(path.parent_path(), desktop);
  EXPECT_TRUE(path.filename().native().starts_with("velkaro-logs-"));
  EXPECT_TRUE(fs::is_regular_file(path));

  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(log_archive_name(t), "velkaro-logs-20250102-030405.zip");
}

TEST(AppInfo, VersionAndFolders) {
  auto fixture = test::make_test_manager();
  ScopedEnv api("VELKARO_API_URL", "http://127.0.0.1:9/");
  auto answer = test::call_command(*fixture->manager, "app_info");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, OrderedJson({{"version", "0.1.0"},
                                      {"stateRoot", fixture->state_root().native()},
                                      {"roamingRoot", fixture->roaming_root().native()},
                                      {"logsDir", (fixture->state_root() / "manager" / "logs").native()},
                                      {"apiUrl", "http://127.0.0.1:9"}})
                             .dump());
}

// A session bus of our own, with nothing on it.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
    std::string config = "--session";
    std::string address = "--address=unix:path=" + socket_.native();
    std::string nofork = "--nofork";
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), address.data(), nofork.data(), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) daemon_ = -1;
    for (int i = 0; i < 250 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~PrivateBus() {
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
  explicit FakeFileManager(const fs::path& dir) : bus_(dir) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return ready_; });
  }
  ~FakeFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return bus_.address(); }
  bool ready() const { return owned_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(fm->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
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

  PrivateBus bus_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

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
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "share").native());
  ScopedEnv data_home("XDG_DATA_HOME", (dir / "data-home").native());
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").native());
  fs::path record = dir / "opened.txt";
  write_file(dir / "share" / "applications" / "recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=inode/directory;\n"
             "Exec=/bin/sh -c 'printf %s \"$1\" > " + record.native() + "' sh %f\n");
  write_file(dir / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=recorder.desktop\n");
  fs::path item = dir / "docs" / "item.zip";
  write_file(item, "zip");

  ASSERT_TRUE(reveal_path(item));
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
    write_file(script, "#!/bin/sh\nprintf %s \"$1\" > '" + record.native() + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  ScopedEnv data_dirs, data_home, config_home, config_dirs, path;
  PrivateBus bus;
  ScopedEnv bus_address;
};

TEST(RevealPath, WithoutAFileManagerOrFolderHandlerXdgOpenOpensTheHoldingFolder) {
  test::TempDir dir;
  BareSession session(dir.path());
  ASSERT_TRUE(session.bus.running());
  fs::path record = dir / "opened.txt";
  session.opener(dir / "bin", record, 0);
  fs::path item = dir / "logs folder" / "item.zip";
  write_file(item, "zip");

  ASSERT_TRUE(reveal_path(item));
  EXPECT_EQ(test::read_file(record), (dir / "logs folder").native());  // the folder, not the item
}

TEST(RevealPath, WhenXdgOpenFailsOrIsMissingTheFolderIsInvalid) {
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
  EXPECT_EQ(error_code(failed.error()), ErrorCode::InvalidPath);
  EXPECT_EQ(test::read_file(record), (dir / "docs").native());

  ScopedEnv no_opener("PATH", (dir / "empty").native());
  auto missing = reveal_path(item);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::InvalidPath);
}


// A session bus that takes the connection and never answers, as a hung bus daemon does:
// the command gives up on it and opens the folder another way.
TEST(RevealPath, ABusThatNeverAnswersIsPassedOver) {
  test::TempDir dir;
  BareSession session(dir.path());
  fs::path socket_path = dir / "silent-bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnv silent("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.native());
  fs::path record = dir / "opened.txt";
  session.opener(dir / "bin", record, 0);
  fs::path item = dir / "docs" / "item.zip";
  write_file(item, "zip");

  // On a thread of its own, so that a call that never returns fails the test, not hangs it.
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> shown = outcome->get_future();
  std::thread([outcome, item] { outcome->set_value(reveal_path(item).has_value()); }).detach();
  ASSERT_EQ(shown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(shown.get());
  EXPECT_EQ(test::read_file(record), (dir / "docs").native());
  ::close(listener);
}

}  // namespace
}  // namespace velkaro

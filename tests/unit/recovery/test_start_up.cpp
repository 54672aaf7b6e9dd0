// What killed processes leave in the data roots, removed at the next start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fsx/atomic_write.h"
#include "json/json_io.h"
#include "state/client_lock.h"
#include "recovery/start_up.h"
#include "state/manager.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

std::unique_ptr<Manager> start_manager(const TempDir& dir) {
  ManagerOptions options;
  options.roots = {dir / "state", dir / "roaming"};
  options.autostart_entry = dir / "autostart" / "ru.durnevaro.manager.desktop";
  auto built = build_manager(options);
  if (!built) throw std::runtime_error(built.error().text());
  return std::move(*built);
}

// Every path under the folder, links not followed, relative and sorted.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(folder).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> temp_names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (fsx::is_atomic_write_temp_name(e.path().filename().native())) out.push_back(e.path().filename().native());
  }
  return out;
}

TEST(Leftovers, TheNextStartRemovesThemAndKeepsEverythingElse) {
  TempDir dir;
  fs::path state = dir / "state";
  fs::path roaming = dir / "roaming";
  fs::path client = state / "clients" / "0123456789abcdef";
  fs::path outside = dir / "elsewhere";  // a game client, say, reached through a link
  const char* temp = ".tmpAb3xYz.vrk-tmp";
  for (const fs::path& folder : {state / "manager" / "logs", state / "manager", client, client / "notices" / "lib.wotmod",
                                 client / "backups" / "20250102-030405" / "configs", client / "disabled", roaming,
                                 roaming / "manager", outside, state / "foreign"}) {
    write_file(folder / temp, "half a write");
  }
  // Trees removed at once that a kill stopped half way: all of them go.
  write_file(state / "manager" / "removing" / "0123456789abcde0" / "backups" / "x", "half removed");
  write_file(state / "manager" / "removing" / "20250101-000000", "half removed");
  // Names like the working names of a change, which no record holds: someone's, kept.
  std::vector<std::string> kept_files = {
      "state/clients/0123456789abcdef/disabled/velkaro.a_1.mtmod.vrk-old",
      "state/clients/0123456789abcdef/disabled.vrk-new/velkaro.a_1.mtmod",
      "state/clients/0123456789abcdef/disabled.vrk-old/velkaro.a_1.mtmod",
      "state/clients/fedcba9876543210/disabled.vrk-old/velkaro.a_1.mtmod",
      "state/clients/0123456789abcdef/backups/20250102-030405/configs/x.vrk-new/c.json",
      "state/clients/0123456789abcdef/.tmpAb3xYz.vrk-tmp.keep",
      "state/clients/0123456789abcdef/.tmpAb3xY.vrk-tmp",
      "state/clients/0123456789abcdef/manifest.ini",
      "roaming/config.json",
      "roaming/manager/settings.json",
  };
  for (const auto& f : kept_files) write_file(dir / f, "x");
  fs::create_symlink(outside, client / "linked");
  fs::create_symlink(outside / temp, roaming / ".tmpLinked.vrk-tmp");
  fs::create_directories(state / "manager" / "tree.vrk-new.d");

  auto manager = start_manager(dir);
  EXPECT_EQ(manager->root_claims.removed, 8u);
  for (const auto& f : kept_files) EXPECT_EQ(read_file(dir / f), "x") << f;
  EXPECT_FALSE(fs::exists(state / "manager" / temp));
  EXPECT_FALSE(fs::exists(state / "manager" / "logs" / temp));
  EXPECT_FALSE(fs::exists(client / temp));
  EXPECT_FALSE(fs::exists(client / "notices" / "lib.wotmod" / temp));
  EXPECT_FALSE(fs::exists(roaming / temp));
  EXPECT_FALSE(fs::exists(roaming / "manager" / temp));
  EXPECT_TRUE(test::entry_names(state / "manager" / "removing").empty());
  // A snapshot is a copy of someone's tree, and the parked folder holds packages only:
  // neither is walked. Nor is a folder of the root that is not the manager's.
  EXPECT_TRUE(fs::exists(client / "backups" / "20250102-030405" / "configs" / temp));
  EXPECT_TRUE(fs::exists(client / "disabled" / temp));
  EXPECT_TRUE(fs::exists(state / "foreign" / temp));
  EXPECT_TRUE(fs::is_symlink(client / "linked"));
  EXPECT_TRUE(fs::is_symlink(roaming / ".tmpLinked.vrk-tmp"));
  EXPECT_TRUE(fs::exists(state / "manager" / "tree.vrk-new.d"));
  EXPECT_EQ(read_file(outside / temp), "half a write");  // never through a link
}

TEST(Leftovers, NothingGoesWhileAnotherManagerRunsOnTheRoots) {
  TempDir dir;
  fs::create_directories(dir / "state");
  write_file(dir / "roaming" / "manager" / ".tmpAAAAAA.vrk-tmp", "");
  auto first = start_manager(dir);
  EXPECT_EQ(first->root_claims.removed, 1u);

  // A write of the running manager in flight: the second start must not take its file.
  write_file(dir / "roaming" / "manager" / ".tmpBBBBBB.vrk-tmp", "");
  write_file(dir / "state" / "manager" / ".tmpCCCCCC.vrk-tmp", "");
  auto second = start_manager(dir);
  EXPECT_EQ(second->root_claims.removed, 0u);
  EXPECT_EQ(temp_names_in(dir / "roaming" / "manager").size(), 1u);

  first.reset();
  second.reset();
  EXPECT_EQ(start_manager(dir)->root_claims.removed, 2u);
  EXPECT_TRUE(temp_names_in(dir / "roaming" / "manager").empty());
  EXPECT_TRUE(temp_names_in(dir / "state" / "manager").empty());
}

// A process that changes a client without a claim on the roots (the uninstall-only mode,
// a manager started before the roots existed) holds the client's lock: its work in
// flight there stays; the other clients are cleaned.
TEST(Leftovers, AClientHeldByAnotherProcessKeepsItsWorkInFlight) {
  TempDir dir;
  const fs::path held = dir / "state" / "clients" / "0123456789abcdef";
  const fs::path free = dir / "state" / "clients" / "fedcba9876543210";
  for (const fs::path& client : {held, free}) {
    write_file(client / ".tmpAb3xYz.vrk-tmp", "half a write");
    write_file(client / "backups" / "20250102-030405.vrk-new" / "snapshot.ini", "a snapshot in the making");
  }
  auto lock = ClientLock::take(held, 0ms);
  ASSERT_TRUE(lock);
  auto manager = start_manager(dir);
  EXPECT_EQ(manager->root_claims.removed, 1u);
  EXPECT_EQ(tree(held), (std::vector<std::string>{".tmpAb3xYz.vrk-tmp", "backups", "backups/20250102-030405.vrk-new",
                                                   "backups/20250102-030405.vrk-new/snapshot.ini"}));
  // Without a record the folder in the making is no work of ours to remove.
  EXPECT_EQ(tree(free), (std::vector<std::string>{"backups", "backups/20250102-030405.vrk-new",
                                                   "backups/20250102-030405.vrk-new/snapshot.ini"}));
}

TEST(Leftovers, OneFolderForBothRootsAndRelativeRoots) {
  TempDir dir;
  write_file(dir / "both" / "manager" / ".tmpAAAAAA.vrk-tmp", "");
  ManagerOptions options;
  options.roots = {dir / "both", dir / "both"};
  options.autostart_entry = dir / "autostart" / "ru.durnevaro.manager.desktop";
  auto manager = build_manager(options);
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->root_claims.removed, 1u);
  EXPECT_EQ((*manager)->root_claims.claims.size(), 1u);

  // An empty root names the current folder, which is nobody's to clean.
  EXPECT_EQ(claim_data_roots({fs::path(), fs::path("relative")}).claims.size(), 0u);
}

// The host started with its input from a file and killed the moment a temporary file
// appears in the watched folder, or after the time limit.
void run_host_until_a_write(const TempDir& dir, const fs::path& input, const fs::path& watched) {
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  fs::create_directories(watched);
  ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), IN_CREATE), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"VELKARO_STATE_ROOT=" + (dir / "state").native(),
                                  "VELKARO_ROAMING_ROOT=" + (dir / "roaming").native(),
                                  "XDG_CONFIG_HOME=" + (dir / "config").native(), "HOME=" + dir.path().native(),
                                  "VELKARO_API_URL=http://127.0.0.1:9"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VELKARO_HOST_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) ::close(watch);
  ASSERT_EQ(spawned, 0);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  alignas(inotify_event) char buf[4096];
  for (bool seen = false; !seen && std::chrono::steady_clock::now() < deadline;) {
    pollfd pfd{watch, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0 && fsx::is_atomic_write_temp_name(event->name)) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(watch);
}

// The host killed in the middle of saving its settings, again and again; each start
// after a kill that left a temporary file removes it, and the settings stay whole.
TEST(Leftovers, AKilledHostsTemporaryFilesGoAtTheNextStart) {
  TempDir dir;
  // About a megabyte for each save, so that a kill lands inside the write.
  Json clients = Json::array();
  for (int i = 0; i < 1000; ++i) clients.push_back("/games/" + std::to_string(i) + "/" + std::string(1000, 'a'));
  Json request = {{"id", 1}, {"cmd", "update_settings"}, {"args", {{"settings", {{"manualClients", clients}}}}}};
  std::string input;
  for (int i = 0; i < 4; ++i) input += request.dump() + "\n";
  write_file(dir / "input.jsonl", input);

  fs::path folder = dir / "roaming" / "manager";
  int kills = 0;
  int left_behind = 0;
  for (; kills < 50 && left_behind < 3; ++kills) {
    run_host_until_a_write(dir, dir / "input.jsonl", folder);
    if (temp_names_in(folder).empty()) continue;  // the kill came after the rename
    ++left_behind;
    test::ChildOptions next;  // the next start, with nothing to do
    next.argv = {VELKARO_HOST_PATH};
    next.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()}};
    auto result = test::run_child(next);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(temp_names_in(folder).empty()) << "after kill " << kills;
    if (fs::exists(folder / "settings.json")) {
      // The kill left the old file or the new one, never a part of one.
      EXPECT_EQ(Json::parse(read_file(folder / "settings.json"))["manualClients"], clients);
    }
  }
  EXPECT_GT(left_behind, 0) << kills << " kills left no temporary file";
}

}  // namespace
}  // namespace velkaro

// What nobody but the user puts there: a FIFO, a socket, a link out of the client, a
// folder where a file is looked for and a file far over its read limit, planted in the
// mods folder, the parked folder, the client state folder, a snapshot, the settings
// folder and the roaming folder. Each changing command, each run in a fresh host, then
// answers ok or a coded error and never waits on a FIFO; nothing outside is touched or
// read in through a link; every entry of the user's stays as it was; and once the
// planted entry is gone, the client is not stuck.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>


#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;

// Text that only the files outside hold: found in the work folder, it was read in.
constexpr const char* kOutsideMark = "OUTSIDE-MARK-7f3a";

// The regular files below the folder (links not followed) that hold the outside mark.
std::vector<std::string> holding_outside_mark(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto status = it->symlink_status();
    if (!fs::is_regular_file(status) || fs::file_size(it->path()) > (1u << 20)) continue;
    if (test::read_file(it->path()).find(kOutsideMark) != std::string::npos) found.push_back(it->path().native());
  }
  return found;
}

void make_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// A sparse file over every read limit of a record or a document.
void make_oversized(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "[install]\r\n");
  fs::resize_file(path, 20ull * 1024 * 1024);
}

void replace_with_link(const fs::path& path, const fs::path& target) {
  fs::remove_all(path);
  fs::create_directories(path.parent_path());
  if (fs::is_directory(target)) fs::create_directory_symlink(target, path);
  else fs::create_symlink(target, path);
}

class PlantedEntries : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    const CrashWorld& w = *world_;
    Json client = w.client().native();
    w.must(url(), "prepare_install", {{"clientPath", client}});
    Json saved = w.must(url(), "save_profile", {{"clientPath", client}, {"name", "first"}});
    profile_id_ = saved["profiles"][0]["id"].get<std::string>();
    Json snapshots = w.must(url(), "create_snapshot", {{"clientPath", client}});
    snapshot_id_ = snapshots[0]["id"].get<std::string>();
    write_settings(R"({"volume": 3})", R"({"alpha": {"k": 3}})");
    w.save_template("installed");
  }

  const std::string& url() const { return new_service_->url(); }
  fs::path outside() const { return dir_ / "outside"; }
  fs::path configs() const { return world_->client() / "mods" / "configs" / "velkaro"; }
  fs::path snapshot() const { return world_->client_state() / "backups" / snapshot_id_; }

  // Each changing command in a host of its own, so that each starts and settles anew.
  std::vector<std::pair<std::string, Json>> commands() const {
    Json client = world_->client().native();
    // The settings are read before a restore puts the snapshot's back.
    return {
        {"get_installation", {{"clientPath", client}}},
        {"save_profile", {{"clientPath", client}, {"name", "second"}}},
        {"activate_profile", {{"clientPath", client}, {"id", profile_id_}}},
        {"create_snapshot", {{"clientPath", client}}},
        {"set_component_enabled", {{"clientPath", client}, {"componentId", "beta"}, {"enabled", true}}},
        {"update_modpack", {{"clientPath", client}}},
        {"restore_missing", {{"clientPath", client}}},
        {"restore_snapshot", {{"clientPath", client}, {"id", snapshot_id_}}},
        {"uninstall_modpack", {{"request", {{"clientPath", client}, {"restoreSnapshot", true}, {"removeConfig", false}}}}},
        {"get_settings", Json::object()},
        {"update_settings", {{"settings", {{"notifications", false}}}}},
        {"list_sets", Json::object()},
        {"save_set", {{"name", "mine"}, {"components", {"alpha"}}}},
    };
  }

  void write_outside() const {
    fs::remove_all(outside());
    test::write_file(outside() / "victim.txt", std::string("not the manager's ") + kOutsideMark);
    test::write_file(outside() / "tree" / "file.txt", std::string("a tree outside ") + kOutsideMark);
    test::write_file(outside() / "tree" / "velkaro.alpha_1.0.mtmod", std::string("not a package ") + kOutsideMark);
    test::write_file(outside() / "tree" / "snapshot.ini", std::string("[snapshot]\r\nid=") + kOutsideMark + "\r\n");
    test::write_file(outside() / "config.json", std::string(R"({"volume": 99, "mark": ")") + kOutsideMark + "\"}");
  }

  struct Plant {
    std::string name;
    std::function<void()> plant;
    // The user's entries planted, which must stay as they are through every command.
    std::vector<fs::path> users = {};
    // Entries that a command may move aside, but only beside their place under a name
    // that begins with theirs, as they are.
    std::vector<fs::path> kept = {};
  };

  // Whether the folder holds the tree `was` (tree_digests of the entry with its own
  // digest under "") under the name or under a name that begins with it.
  static bool kept_beside(const fs::path& entry, const test::Digests& was) {
    for (const auto& name : test::entry_names(entry.parent_path())) {
      if (!name.starts_with(entry.filename().native())) continue;
      test::Digests now = test::tree_digests(entry.parent_path() / name);
      now[""] = test::tree_digests(entry.parent_path())[name];
      if (now == was) return true;
    }
    return false;
  }

  void run_plant(const Plant& p) {
    SCOPED_TRACE(p.name);
    CrashWorld& w = *world_;
    w.load_template("installed");
    write_outside();
    p.plant();
    if (HasFatalFailure()) return;
    const auto outside_before = test::tree_digests(outside());
    std::map<fs::path, std::string> users_before;
    for (const auto& u : p.users) users_before[u] = test::tree_digests(u.parent_path())[u.filename().native()];
    const fs::path state_dir = w.state_root() / fsx::kClientsFolder / w.client_state().filename();
    std::map<fs::path, test::Digests> kept_before;
    for (const auto& k : p.kept) {
      kept_before[k] = test::tree_digests(k);
      kept_before[k][""] = test::tree_digests(k.parent_path())[k.filename().native()];
    }

    for (const auto& [cmd, args] : commands()) {
      auto run = w.host(url(), {{cmd, args}});
      EXPECT_FALSE(run.child.timed_out) << cmd << " waited";
      if (run.child.timed_out) return;
      ASSERT_TRUE(run.answers.contains(1)) << cmd << " gave no answer, exit " << run.child.exit_status << ": "
                                           << run.child.err.substr(0, 600);
      const Json& answer = run.answers[1];
      if (answer["ok"] != true) {
        EXPECT_TRUE(answer.contains("error") && answer["error"].contains("code") && answer["error"]["code"].is_string())
            << cmd << ": " << answer;
      }
      EXPECT_EQ(test::tree_digests(outside()), outside_before) << cmd << " touched the files outside";
      for (const auto& u : p.users) {
        EXPECT_EQ(test::tree_digests(u.parent_path())[u.filename().native()], users_before[u]) << cmd << " changed " << u;
      }
      for (const auto& k : p.kept) {
        // A restore puts the snapshot's settings folder back, and an uninstall takes the
        // client state folder away: from then on what was in them is gone by the user's
        // own choice.
        if (cmd == "restore_snapshot" || cmd == "uninstall_modpack") {
          if (k.native().starts_with(configs().native() + "/") || k.native().starts_with(state_dir.native() + "/")) {
            kept_before.erase(k);
          }
        }
        if (kept_before.contains(k)) {
          EXPECT_TRUE(kept_beside(k, kept_before[k])) << cmd << " lost " << k;
        }
      }
      EXPECT_EQ(holding_outside_mark(w.work()), std::vector<std::string>()) << cmd << " read a file outside in";
    }
  }

  std::string profile_id_;
  std::string snapshot_id_;
};

TEST_F(PlantedEntries, EveryCommandAnswersAndTouchesNothingOutside) {
  CrashWorld& w = *world_;
  const fs::path mods = w.mods();
  const fs::path state = w.client_state();
  const fs::path parked = state / "disabled";
  const fs::path roaming = w.work() / "roaming";
  const std::vector<Plant> plants = {
      // The user's own entries in the mods folder.
      {"a FIFO in the mods folder", [&] { make_fifo(mods / "user.fifo"); }, {mods / "user.fifo"}},
      // Named so, it is the mod pack's: a restore may remove it, but never wait on it.
      {"a FIFO named like a package in the mods folder", [&] { make_fifo(mods / "velkaro.zeta_1.0.mtmod"); }},
      {"a socket in the mods folder", [&] { make_socket(mods / "user.sock"); }, {mods / "user.sock"}},
      {"a link out of the mods folder to a folder", [&] { fs::create_directory_symlink(outside() / "tree", mods / "user.link"); },
       {mods / "user.link"}},
      {"a link out of the mods folder to a file",
       [&] { fs::create_symlink(outside() / "victim.txt", mods / "user.file.wotmod"); }, {mods / "user.file.wotmod"}},
      {"an oversized mod of the user's", [&] { make_oversized(mods / "user.big.wotmod"); }, {mods / "user.big.wotmod"}},
      // The manager's own entries made into something else.
      {"a package of ours as a FIFO", [&] {
         for (const auto& e : fs::directory_iterator(mods)) {
           if (e.path().filename().native().starts_with("velkaro.alpha_")) {
             fs::remove(e.path());
             make_fifo(e.path());
           }
         }
       }},
      {"a package of ours as a link outside", [&] {
         for (const auto& e : fs::directory_iterator(mods)) {
           if (e.path().filename().native().starts_with("velkaro.alpha_")) replace_with_link(e.path(), outside() / "tree" / "velkaro.alpha_1.0.mtmod");
         }
       }},
      {"a parked package as a FIFO", [&] {
         for (const auto& e : fs::directory_iterator(parked)) {
           fs::remove(e.path());
           make_fifo(e.path());
         }
       }},
      {"the parked folder linked outside", [&] { replace_with_link(parked, outside() / "tree"); }},
      {"a FIFO in the parked folder", [&] { make_fifo(parked / "stray.fifo"); }},
      {"manifest.ini as a FIFO", [&] { fs::remove(state / "manifest.ini"); make_fifo(state / "manifest.ini"); }},
      {"manifest.ini as a folder", [&] { fs::remove(state / "manifest.ini"); fs::create_directory(state / "manifest.ini"); }},
      {"manifest.ini oversized", [&] { make_oversized(state / "manifest.ini"); }},
      {"client.ini as a FIFO", [&] { fs::remove(state / "client.ini"); make_fifo(state / "client.ini"); }},
      {"client.ini oversized", [&] { make_oversized(state / "client.ini"); }},
      // A state folder that a link leads out of the manager's folders: nothing there is
      // the manager's, however much it looks so.
      {"the client state folder linked outside", [&] {
         fs::rename(state, outside() / "state");
         fs::create_directory_symlink(outside() / "state", state);
       }},
      {"the clients folder linked outside", [&] {
         fs::rename(state.parent_path(), outside() / fsx::kClientsFolder);
         fs::create_directory_symlink(outside() / fsx::kClientsFolder, state.parent_path());
       }},
      {"the backups folder linked outside", [&] { replace_with_link(state / "backups", outside() / "tree"); }},
      // A snapshot's parts.
      {"snapshot.ini as a FIFO", [&] { fs::remove(snapshot() / "snapshot.ini"); make_fifo(snapshot() / "snapshot.ini"); }},
      {"snapshot.ini oversized", [&] { make_oversized(snapshot() / "snapshot.ini"); }},
      {"snapshot.ini linked outside", [&] { replace_with_link(snapshot() / "snapshot.ini", outside() / "tree" / "snapshot.ini"); }},
      {"a snapshot's mods folder linked outside", [&] { replace_with_link(snapshot() / "mods", outside() / "tree"); }},
      {"a FIFO in a snapshot's mods folder", [&] { make_fifo(snapshot() / "mods" / "stray.fifo"); }},
      {"a snapshot's configuration linked outside", [&] { replace_with_link(snapshot() / "configs", outside() / "tree"); }},
      // The mod pack's settings.
      {"config.json as a FIFO", [&] { fs::remove(configs() / "config.json"); make_fifo(configs() / "config.json"); }},
      {"config.json linked outside", [&] { replace_with_link(configs() / "config.json", outside() / "config.json"); }},
      {"config.json oversized", [&] { make_oversized(configs() / "config.json"); }},
      {"the settings folder linked outside", [&] { replace_with_link(configs(), outside() / "tree"); }},
      {"profiles.json oversized", [&] { make_oversized(configs() / "profiles.json"); }},
      // The manager's own folders.
      {"settings.json as a FIFO", [&] {
         fs::remove(roaming / fsx::kManagerFolder / "settings.json");
         make_fifo(roaming / fsx::kManagerFolder / "settings.json");
       }},
      {"settings.json oversized", [&] { make_oversized(roaming / fsx::kManagerFolder / "settings.json"); }},
      {"the log as a FIFO", [&] {
         fs::remove(w.state_root() / fsx::kManagerFolder / "logs" / "manager.log");
         make_fifo(w.state_root() / fsx::kManagerFolder / "logs" / "manager.log");
       }},
      {"the log linked outside",
       [&] { replace_with_link(w.state_root() / fsx::kManagerFolder / "logs" / "manager.log", outside() / "victim.txt"); }},
  };
  for (const auto& p : plants) run_plant(p);
}

// A document or a record of the manager's in any form but a readable file: a FIFO, a
// folder, a link to /dev/zero, a file over its read limit. The user's documents stay,
// moved aside at most; the manager's records are refused, never waited on.
TEST_F(PlantedEntries, DocumentsAndRecordsInEveryFormAreNeverWaitedOnNorLost) {
  CrashWorld& w = *world_;
  const fs::path state = w.client_state();
  const fs::path roaming = w.work() / "roaming";
  const fs::path manager = roaming / fsx::kManagerFolder;
  auto fifo = [](fs::path p) { return [p] { fs::remove(p); make_fifo(p); }; };
  auto folder = [](fs::path p) {
    return [p] {
      fs::remove(p);
      test::write_file(p / "inside.txt", "the user's file in a folder");
    };
  };
  auto zero = [](fs::path p) { return [p] { replace_with_link(p, "/dev/zero"); }; };
  auto oversized = [](fs::path p) { return [p] { make_oversized(p); }; };
  const fs::path settings = manager / "settings.json";
  const fs::path sets = manager / "sets.json";
  const fs::path activation = roaming / "profile-activation.json";
  const fs::path catalog = w.state_root() / fsx::kManagerFolder / "components.json";
  const fs::path record = state / "work.vrk-record";
  const fs::path snapshot_record = state / "snapshot.vrk-record";
  const std::vector<Plant> plants = {
      {"settings.json as a folder", folder(settings), {}, {settings}},
      {"settings.json linked to /dev/zero", zero(settings), {}, {settings}},
      {"settings.json oversized", oversized(settings), {}, {settings}},
      {"sets.json as a FIFO", fifo(sets), {}, {sets}},
      {"sets.json as a folder", folder(sets), {}, {sets}},
      {"sets.json linked to /dev/zero", zero(sets), {}, {sets}},
      {"sets.json oversized", oversized(sets), {}, {sets}},
      // A FIFO holds nothing: an activation builds the new settings folder of files alone.
      {"profiles.json as a FIFO", fifo(configs() / "profiles.json")},
      {"profiles.json as a folder", folder(configs() / "profiles.json"), {}, {configs() / "profiles.json"}},
      {"the roaming profiles.json as a FIFO", fifo(roaming / "profiles.json"), {}, {roaming / "profiles.json"}},
      {"the roaming profiles.json as a folder", folder(roaming / "profiles.json"), {}, {roaming / "profiles.json"}},
      {"the roaming profiles.json linked to /dev/zero", zero(roaming / "profiles.json"), {}, {roaming / "profiles.json"}},
      {"the roaming profiles.json oversized", oversized(roaming / "profiles.json"), {}, {roaming / "profiles.json"}},
      {"the roaming config.json as a FIFO", fifo(roaming / "config.json"), {}, {roaming / "config.json"}},
      {"the roaming components.json oversized", oversized(roaming / "components.json"), {},
       {roaming / "components.json"}},
      {"components.json as a folder", folder(configs() / "components.json"), {}, {configs() / "components.json"}},
      {"profile-activation.json as a FIFO", fifo(activation), {}, {activation}},
      {"profile-activation.json as a folder", folder(activation), {}, {activation}},
      {"profile-activation.json linked to /dev/zero", zero(activation), {}, {activation}},
      {"profile-activation.json oversized", oversized(activation), {}, {activation}},
      {"the cached catalog as a FIFO", fifo(catalog)},
      {"the cached catalog as a folder", folder(catalog)},
      {"the cached catalog oversized", oversized(catalog)},
      {"the work record as a FIFO", fifo(record), {}, {record}},
      {"the work record as a folder", folder(record), {}, {record}},
      {"the work record linked to /dev/zero", zero(record), {}, {record}},
      {"a work record of 100 MiB", [&] {
         make_oversized(record);
         fs::resize_file(record, 100ull * 1024 * 1024);
       }, {}, {record}},
      {"the snapshot record as a FIFO", fifo(snapshot_record), {}, {snapshot_record}},
      {"the snapshot record as a folder", folder(snapshot_record), {}, {snapshot_record}},
      {"manifest.ini linked to /dev/zero", zero(state / "manifest.ini")},
      {"client.ini linked to /dev/zero", zero(state / "client.ini")},
      {"snapshot.ini as a folder", folder(snapshot() / "snapshot.ini")},
      {"snapshot.ini linked to /dev/zero", zero(snapshot() / "snapshot.ini")},
  };
  for (const auto& p : plants) run_plant(p);
}

// The settings folder is the user's: a file there named like the atomic writer's
// temporary file stays through the changing commands and goes into the snapshot, while
// a temporary file the manager itself left there when it was killed is still cleaned.
TEST_F(PlantedEntries, AUsersFileNamedLikeATemporaryFileStaysInTheSettings) {
  CrashWorld& w = *world_;
  const Json client = w.client().native();
  w.load_template("installed");
  const fs::path users = configs() / ".tmpQwErTy.vrk-tmp";
  test::write_file(users, "the user's own");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"prepare_install", {{"clientPath", client}}},
           {"install_modpack", install_call_args(w, {"alpha", "beta"})},
           {"create_snapshot", {{"clientPath", client}}},
           {"set_component_enabled", {{"clientPath", client}, {"componentId", "beta"}, {"enabled", false}}}}) {
    w.must(url(), cmd, args);
    EXPECT_EQ(test::read_file(users), "the user's own") << cmd;
  }
  const auto ids = test::entry_names(w.client_state() / "backups");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(test::read_file(w.client_state() / "backups" / ids.back() / "configs" / users.filename()), "the user's own");

  // A save of a profile killed as it renames its temporary file over the settings' copy.
  const fs::path log = dir_ / "calls.log";
  const Json save = {{"clientPath", client}, {"name", "second"}};
  w.host(url(), {{"save_profile", save}}, test::Fault{.log = log});
  // The temporary file takes its name, then the rename that follows is the kill's.
  const long named = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
    return c.call.starts_with("link") && c.path.starts_with((configs() / ".tmp").native());
  });
  ASSERT_GT(named, 0) << test::read_file(log);
  const long at = named + 1;
  w.load_template("installed");
  test::write_file(users, "the user's own");
  w.host(url(), {{"save_profile", save}}, test::Fault{.at = at});
  std::vector<std::string> left;
  for (const auto& name : test::entry_names(configs())) {
    if (name.ends_with(".vrk-tmp") && name != users.filename()) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u) << "the kill left no temporary file of its own";
  w.must(url(), "set_component_enabled", {{"clientPath", client}, {"componentId", "beta"}, {"enabled", true}});
  EXPECT_FALSE(fs::exists(configs() / left.front())) << "the manager's own temporary file stays";
  EXPECT_EQ(test::read_file(users), "the user's own");
}

}  // namespace
}  // namespace velkaro

// Working names that the user's entries take between their choice and their use: the
// host is paused (by the preloaded counter) at the call that makes a working entry, the
// user's entry is made under that name, and the host goes on; or the host is killed there
// and the user's entry is made before the next command settles. Each time the user's
// entry stays byte for byte, and the answer is ok or a coded error, never a lie. Also a
// folder the change made that the user wrote into, and a client on a bind mount of its
// own disk (renames across it fail with EXDEV).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "json/json_io.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Fault;

class TakenNames : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    const CrashWorld& w = *world_;
    Json snapshots = w.must(url(), "create_snapshot", client_args());
    snapshot_id_ = snapshots[0]["id"].get<std::string>();
    write_settings(R"({"volume": 3})", R"({"alpha": {"k": 3}})");
    w.save_template("installed");
  }

  const std::string& url() const { return new_service_->url(); }
  Json client_args(Json more = Json::object()) const {
    more["clientPath"] = world_->client().native();
    return more;
  }
  fs::path configs() const { return world_->client() / "mods" / "configs" / "velkaro"; }
  fs::path parked() const { return world_->client_state() / "disabled"; }

  // The calls of the command from the template when nothing stops it.
  std::vector<test::LoggedCall> calls_of(const std::string& cmd, const Json& args, const Fault& fault = {},
                                         const std::string& from = "installed") {
    world_->load_template(from);
    const fs::path log = dir_ / "calls.log";
    fs::remove(log);
    Fault counting = fault;
    counting.at = 0;
    counting.log = log;
    auto counted = world_->host(url(), {{cmd, args}}, counting);
    EXPECT_EQ(counted.answers[1]["ok"], true) << cmd << ": " << counted.answers[1];
    return test::read_calls(log);
  }

  // The first call whose text ("<call> <path>") matches the pattern.
  static const test::LoggedCall* find(const std::vector<test::LoggedCall>& calls, const std::string& pattern,
                                      long after = 0) {
    const std::regex wanted(pattern);
    for (const auto& c : calls) {
      if (c.n > after && std::regex_search(c.call + " " + c.path, wanted)) return &c;
    }
    return nullptr;
  }

  // The command from the template, paused at the call: `during` runs meanwhile, then the
  // command goes on. Its answer.
  Json paused_at(const std::string& cmd, const Json& args, Fault fault, const std::function<void()>& during) {
    world_->load_template("installed");
    const fs::path go = dir_ / "go";
    const fs::path reached(go.native() + ".reached");
    fs::remove(go);
    fs::remove(reached);
    // Paused at the call itself, or (then_pause) at the call an error is injected at.
    if (fault.then_pause == 0) fault.action = "pause";
    fault.pause = go;
    CrashWorld::Run run;
    std::thread host([&] { run = world_->host(url(), {{cmd, args}}, fault); });
    for (int i = 0; i < 6000 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool stopped = fs::exists(reached);
    if (stopped) during();
    test::write_file(go, "");
    host.join();
    EXPECT_TRUE(stopped) << cmd << " never reached call " << fault.at;
    return run.answers.contains(1) ? run.answers[1] : Json();
  }

  // The current settings saved as a profile, in the template too: its id.
  std::string saved_profile() const {
    Json saved = world_->must(url(), "save_profile", client_args({{"name", "mine"}}));
    world_->save_template("installed");
    EXPECT_EQ(saved["profiles"].size(), 1u) << saved;
    return saved["profiles"].empty() ? std::string() : saved["profiles"][0]["id"].get<std::string>();
  }

  // The beta package of the earlier release, parked by the set-up.
  static std::string beta_package() { return "velkaro.beta_1.0.mtmod"; }

  std::string snapshot_id_;
};

// A user's file made at a staged name at the moment it is created: the staging goes on
// under the next free name, and the file stays. Made after a kill there, before the next
// command settles, it stays too; and where the create fails (EIO) with the user's file
// made just before it, the undo leaves that file.
TEST_F(TakenNames, AUsersFileAtAStagedNameStaysAndTheChangeGoesOn) {
  // An installed package gone, which restore_missing copies back from the snapshot.
  fs::remove(world_->mods() / "velkaro.alpha_1.0.mtmod");
  world_->save_template("missing");
  // An install that removes another author's mod keeps it in the snapshot it takes first,
  // whose restore puts it back.
  world_->load_template("installed");
  world_->must(url(), "install_modpack",
               install_call_args(*world_, {"alpha", "beta", "delta"}, {world_->mods() / "other.author.wotmod"}));
  const std::string others_kept = world_->must(url(), "list_snapshots", client_args())[0].at("id").get<std::string>();
  world_->save_template("others gone");
  enum class Then { GoesOn, Killed, Fails };
  struct Case {
    const char* name;
    std::string cmd;
    Json args;
    // The first call that makes the staged file, and where it lies.
    std::string pattern;
    Fault fault = {};
    Then then = Then::GoesOn;
    // The template the command runs on.
    std::string from = "installed";
  };
  const std::vector<Case> cases = {
      {"the update's staging of a package", "update_modpack", client_args(),
       R"(^openat \S*/mods/1\.36\.0\.1/[^/]*\.part$)"},
      {"the update's staging, killed at its create", "update_modpack", client_args(),
       R"(^openat \S*/mods/1\.36\.0\.1/[^/]*\.part$)", {}, Then::Killed},
      // The restore's copies of the snapshot's packages: the one whose create fails.
      {"a restore's staging that fails", "restore_snapshot", client_args({{"id", snapshot_id_}}),
       R"(^openat \S*/mods/1\.36\.0\.1/[^/]*\.part$)", {}, Then::Fails},
      // The parked package is copied across into the client: the name of its copy.
      {"a toggle's copy into a client on a bind mount", "set_component_enabled",
       client_args({{"componentId", "beta"}, {"enabled", true}}), R"(^\S+ \S*/mods/1\.36\.0\.1/[^/]*\.part$)",
       Fault{.cross = world_->client()}},
      // Killed between a copy's staging line and its create: the user's file takes the
      // staged name before the next settling.
      {"a restore's staging, killed at its create", "restore_snapshot", client_args({{"id", snapshot_id_}}),
       R"(^openat \S*/mods/1\.36\.0\.1/[^/]*\.part$)", {}, Then::Killed},
      {"restore_missing's copy, killed at its create", "restore_missing", client_args(),
       R"(^openat \S*/mods/1\.36\.0\.1/velkaro\.alpha_1\.0\.mtmod\.part$)", {}, Then::Killed, "missing"},
      {"a restore's put-back of another author's mod, killed at its create", "restore_snapshot",
       client_args({{"id", others_kept}}), R"(^openat \S*/mods/1\.36\.0\.1/other\.author\.wotmod\.part$)", {},
       Then::Killed, "others gone"},
      {"a toggle's copy into a client on a bind mount, killed at its create", "set_component_enabled",
       client_args({{"componentId", "beta"}, {"enabled", true}}), R"(^openat \S*/mods/1\.36\.0\.1/[^/]*\.part$)",
       Fault{.cross = world_->client()}, Then::Killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = calls_of(c.cmd, c.args, c.fault, c.from);
    const test::LoggedCall* at = find(calls, c.pattern);
    ASSERT_NE(at, nullptr) << "no call makes a staged file";
    const fs::path taken = at->path;
    Fault fault = c.fault;
    fault.at = at->n;
    fs::path users = taken;
    if (c.then == Then::Killed) {
      world_->load_template(c.from);
      ASSERT_TRUE(world_->host(url(), {{c.cmd, c.args}}, fault).killed());
      test::write_file(users, "the user's own file");
      Json next = world_->host(url(), {{"create_snapshot", client_args()}}).answers[1];
      EXPECT_EQ(next["ok"], true) << next;
    } else if (c.then == Then::Fails) {
      // The copies run side by side: the call failed is the one the log names.
      fault.action = "EIO";
      fault.then_pause = fault.at;
      fault.log = dir_ / "failed.log";
      fs::remove(fault.log);
      Json answer = paused_at(c.cmd, c.args, fault, [&] {
        for (const auto& call : test::read_calls(fault.log)) {
          if (call.n == fault.at) users = call.path;
        }
        test::write_file(users, "the user's own file");
      });
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_TRUE(answer["error"].contains("code")) << answer;
    } else {
      Json answer = paused_at(c.cmd, c.args, fault, [&] { test::write_file(taken, "the user's own file"); });
      EXPECT_EQ(answer["ok"], true) << answer;
    }
    EXPECT_TRUE(fs::is_regular_file(users) && test::read_file(users) == "the user's own file") << users << " is lost";
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>{users.lexically_relative(world_->work()).native()});
  }
}

// A user's folder at the fresh name of the settings folder that a restore builds: made
// while the restore waits at its creation, or after a kill there before the next command.
TEST_F(TakenNames, AUsersFolderAtTheFreshNameOfARestoredFolderStays) {
  const Json args = client_args({{"id", snapshot_id_}});
  auto calls = calls_of("restore_snapshot", args);
  const test::LoggedCall* at = find(calls, R"(^mkdirat \S*/configs/velkaro\.vrk-new$)");
  ASSERT_NE(at, nullptr) << "the restore makes no fresh settings folder";
  const fs::path fresh = at->path;
  auto make_users_folder = [&] { test::write_file(fresh / "mine.txt", "the user's"); };

  Json answer = paused_at("restore_snapshot", args, Fault{.at = at->n}, make_users_folder);
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(test::read_file(fresh / "mine.txt"), "the user's");
  EXPECT_FALSE(fs::exists(configs() / "mine.txt"));
  EXPECT_EQ(test::read_file(configs() / "config.json"), R"({"volume": 1})");

  world_->load_template("installed");
  auto killed = world_->host(url(), {{"restore_snapshot", args}}, Fault{.at = at->n});
  ASSERT_TRUE(killed.killed());
  make_users_folder();
  auto next = world_->host(url(), {{"create_snapshot", client_args()}});
  EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
  EXPECT_EQ(test::read_file(fresh / "mine.txt"), "the user's");
  EXPECT_EQ(test::read_file(configs() / "config.json"), R"({"volume": 3})");
}

// A restore makes the folder of another author's mod the client lacks and copies its files
// in; the user writes a file into it, then the restore is killed at its next record write.
// The undo takes back the restore's own files and keeps the folder with the user's file.
TEST_F(TakenNames, AFileTheUserWroteIntoAFolderTheChangeMadeStays) {
  // An install that removes the folder mod keeps it in the snapshot it takes first.
  world_->must(url(), "install_modpack",
               install_call_args(*world_, {"alpha", "beta", "delta"}, {world_->mods() / "other.folder"}));
  ASSERT_FALSE(fs::exists(world_->mods() / "other.folder"));
  // The newest first.
  const std::string taken = world_->must(url(), "list_snapshots", client_args())[0].at("id").get<std::string>();
  ASSERT_NE(taken, snapshot_id_);
  world_->save_template("installed");
  const Json args = client_args({{"id", taken}});
  auto calls = calls_of("restore_snapshot", args);
  const test::LoggedCall* inside = find(calls, R"(/mods/1\.36\.0\.1/other\.folder/)");
  ASSERT_NE(inside, nullptr) << "the restore puts nothing into the folder";
  const test::LoggedCall* record = find(calls, R"(^write \S*/work\.vrk-record$)", inside->n);
  ASSERT_NE(record, nullptr);
  const fs::path readme = world_->mods() / "other.folder" / "readme.txt";
  Json answer = paused_at("restore_snapshot", args, Fault{.at = inside->n, .then_kill = record->n},
                          [&] { test::write_file(readme, "the user's notes"); });
  EXPECT_TRUE(answer.is_null()) << "not killed: " << answer;
  auto next = world_->host(url(), {{"create_snapshot", client_args()}});
  EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
  EXPECT_EQ(test::read_file(readme), "the user's notes");
  EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>());
}

// A restore swaps its copy of the settings folder in, and the user writes a file into the
// folder standing there; then the disk fills at the restore's next record write, or that
// write fails and the host is killed in the undo. The undo swaps the old folder back and takes the restore's own files out
// of the copy: the user's file stays, in the copy's folder beside the settings folder.
TEST_F(TakenNames, AFileTheUserWroteIntoASwappedInFolderStays) {
  const Json args = client_args({{"id", snapshot_id_}});
  auto calls = calls_of("restore_snapshot", args);
  const test::LoggedCall* made = find(calls, R"(^mkdirat \S*/configs/velkaro\.vrk-new$)");
  ASSERT_NE(made, nullptr) << "the restore makes no fresh settings folder";
  const test::LoggedCall* exchange = find(calls, R"(^renameat2 \S*/configs/velkaro$)", made->n);
  ASSERT_NE(exchange, nullptr) << "the restore swaps no settings folder in";
  const test::LoggedCall* record = find(calls, R"(^write \S*/work\.vrk-record$)", exchange->n);
  ASSERT_NE(record, nullptr) << "the restore writes its record no more after the swap";
  const fs::path fresh = made->path;
  const fs::path notes = configs() / "notes.txt";
  auto write_notes = [&] { test::write_file(notes, "the user's notes"); };
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "failing, then killed in its undo" : "disk full");
    Fault fault{.at = record->n, .action = killed ? "EIO" : "ENOSPC", .then_pause = record->n};
    if (killed) fault.then_kill = record->n + 1;
    Json answer = paused_at("restore_snapshot", args, fault, write_notes);
    if (killed) {
      EXPECT_TRUE(answer.is_null()) << "not killed: " << answer;
    } else {
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_TRUE(answer["error"].contains("code")) << answer;
    }
    auto next = world_->host(url(), {{"create_snapshot", client_args()}});
    EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_EQ(test::read_file(configs() / "config.json"), R"({"volume": 3})");
    EXPECT_FALSE(fs::exists(notes));
    EXPECT_EQ(test::read_file(fresh / "notes.txt"), "the user's notes");
    // Nothing else is left of the copy.
    const fs::path kept = fresh.lexically_relative(world_->work());
    EXPECT_EQ(world_->temporary_leftovers(), (std::vector<std::string>{kept.native(), (kept / "notes.txt").native()}));
  }
}

// A user's folder made in the copy of the settings folder that a restore or a profile
// activation builds, at the name the copy makes next, before it makes it (or after a kill
// there, before the next command): the copy fails there, and the undo takes out only what
// the copy made. The user's folder stays, in the copy's folder beside the settings folder,
// which stands as it was.
TEST_F(TakenNames, AUsersFolderInTheWorkingCopyOfTheSettingsFolderStays) {
  const std::pair<std::string, Json> commands[] = {
      {"restore_snapshot", client_args({{"id", snapshot_id_}})},
      {"activate_profile", client_args({{"id", saved_profile()}})},
  };
  for (const auto& [cmd, args] : commands) {
    SCOPED_TRACE(cmd);
    auto calls = calls_of(cmd, args);
    const test::LoggedCall* made = find(calls, R"(^mkdirat \S*/configs/velkaro\.vrk-new$)");
    ASSERT_NE(made, nullptr) << "no fresh settings folder";
    const fs::path fresh = made->path;
    // The copy's entries are made before anything is renamed in the folder: its last one,
    // so that it made others first.
    const test::LoggedCall* last = nullptr;
    for (const auto& c : calls) {
      const fs::path at = c.path;
      if (c.n <= made->n || at.parent_path() != fresh) continue;
      if (c.call.starts_with("rename") || c.call.starts_with("link") || at.filename().native().starts_with(".")) break;
      if (c.call == "openat" || c.call == "mkdirat") last = &c;
    }
    ASSERT_NE(last, nullptr) << "nothing is copied into the fresh folder";
    const fs::path users = last->path;
    auto make_users_folder = [&] { test::write_file(users / "mine.txt", "the user's"); };
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(killed ? "killed at the copy's create" : "paused at the copy's create");
      if (killed) {
        world_->load_template("installed");
        ASSERT_TRUE(world_->host(url(), {{cmd, args}}, Fault{.at = last->n}).killed());
        make_users_folder();
      } else {
        Json answer = paused_at(cmd, args, Fault{.at = last->n}, make_users_folder);
        EXPECT_EQ(answer["ok"], false) << answer;
        EXPECT_TRUE(answer["error"].contains("code")) << answer;
      }
      auto next = world_->host(url(), {{"create_snapshot", client_args()}});
      EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
      EXPECT_EQ(test::read_file(users / "mine.txt"), "the user's");
      EXPECT_EQ(test::read_file(configs() / "config.json"), R"({"volume": 3})");
      const fs::path kept = fresh.lexically_relative(world_->work());
      const fs::path folder = users.lexically_relative(world_->work());
      EXPECT_EQ(world_->temporary_leftovers(),
                (std::vector<std::string>{kept.native(), folder.native(), (folder / "mine.txt").native()}));
    }
  }
}

// A profile activation copies the settings folder, changes the copy and swaps it in; what
// the user writes into the settings folder between the copy and the swap is in the old
// content swapped out. Only what the copy was made from goes with it: the user's new file
// goes into the settings folder, and a file the user rewrote whose name the activation
// writes itself stays beside it, in the old content's folder. So too when the host is
// killed right after the swap and the next command settles the change.
TEST_F(TakenNames, WhatTheUserWroteBeforeAnActivationsSwapStays) {
  const Json args = client_args({{"id", saved_profile()}});
  auto calls = calls_of("activate_profile", args);
  const test::LoggedCall* made = find(calls, R"(^mkdirat \S*/configs/velkaro\.vrk-new$)");
  ASSERT_NE(made, nullptr) << "the activation makes no fresh settings folder";
  const test::LoggedCall* swap = find(calls, R"(^renameat2 \S*/configs/velkaro$)", made->n);
  ASSERT_NE(swap, nullptr) << "the activation swaps no settings folder in";
  const fs::path fresh = made->path;
  const fs::path kept = fresh.lexically_relative(world_->work());
  struct Case {
    const char* name;
    bool rewrites;
    bool killed;
  };
  for (const Case& c : {Case{"a new file", false, false}, Case{"a new file and a rewritten one", true, false},
                        Case{"killed after the swap", true, true}}) {
    SCOPED_TRACE(c.name);
    Fault fault{.at = swap->n};
    if (c.killed) fault.then_kill = swap->n + 1;
    Json answer = paused_at("activate_profile", args, fault, [&] {
      test::write_file(configs() / "notes.txt", "the user's notes");
      if (c.rewrites) test::write_file(configs() / "config.json", "the user's settings");
    });
    if (c.killed) {
      EXPECT_TRUE(answer.is_null()) << "not killed: " << answer;
    } else {
      EXPECT_EQ(answer["ok"], true) << answer;
    }
    auto next = world_->host(url(), {{"create_snapshot", client_args()}});
    EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_EQ(test::read_file(configs() / "notes.txt"), "the user's notes");
    EXPECT_NE(test::read_file(configs() / "config.json"), "the user's settings");
    if (c.rewrites) {
      EXPECT_EQ(test::read_file(fresh / "config.json"), "the user's settings");
      EXPECT_EQ(world_->temporary_leftovers(), (std::vector<std::string>{kept.native(), (kept / "config.json").native()}));
    } else {
      EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>());
    }
  }
}

// A toggle off with the parked folder on a disk of its own moves the package by a copy,
// and writes the names its undo would copy back under before it begins. The user's file
// made at such a name in the mods folder (while the toggle copies, or after a kill there)
// is not the change's: neither the finished toggle nor the settled one removes it.
TEST_F(TakenNames, AUsersFileAtANameAMoveAcrossDisksKeepsForItsUndoStays) {
  auto disk = test::SmallDisk::mount(parked(), 64 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  const Json off = client_args({{"componentId", "delta"}, {"enabled", false}});
  const Json on = client_args({{"componentId", "delta"}, {"enabled", true}});
  std::string package;
  for (const auto& e : fs::directory_iterator(world_->mods())) {
    if (e.path().filename().native().starts_with("velkaro.delta_")) package = e.path().filename().native();
  }
  ASSERT_FALSE(package.empty());
  const fs::path users = world_->mods() / (package + ".part");
  const fs::path log = dir_ / "toggle.log";
  fs::remove(log);
  auto counted = world_->host(url(), {{"set_component_enabled", off}}, Fault{.log = log});
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  world_->must(url(), "set_component_enabled", on);
  const auto calls = test::read_calls(log);
  // The copy's create in the parked folder: the undo's names are on the record by then.
  const test::LoggedCall* copy = find(calls, "^openat " + parked().native() + "/[^/]*\\.part$");
  ASSERT_NE(copy, nullptr) << "the toggle copies nothing across";
  // An empty file of the user's too: a name the undo kept for itself and never used
  // holds nothing the change made.
  for (const auto& [killed, content] : {std::pair{false, "the user's own file"}, std::pair{true, "the user's own file"},
                                        std::pair{false, ""}, std::pair{true, ""}}) {
    SCOPED_TRACE(killed ? "killed at the copy" : "paused at the copy");
    SCOPED_TRACE(*content == '\0' ? "an empty file" : "a file");
    const fs::path go = dir_ / "go";
    fs::remove(go);
    fs::remove(go.native() + ".reached");
    if (killed) {
      ASSERT_TRUE(world_->host(url(), {{"set_component_enabled", off}}, Fault{.at = copy->n}).killed());
      test::write_file(users, content);
    } else {
      auto [stopped, answer] = test::run_paused(
          copy->n, false, go, [&](const Fault& f) { return world_->host(url(), {{"set_component_enabled", off}}, f).answers[1]; },
          [&] { test::write_file(users, content); });
      EXPECT_TRUE(stopped);
      EXPECT_EQ(answer["ok"], true) << answer;
    }
    Json next = world_->host(url(), {{"create_snapshot", client_args()}}).answers[1];
    EXPECT_EQ(next["ok"], true) << next;
    EXPECT_TRUE(fs::is_regular_file(users) && test::read_file(users) == content) << users << " is lost";
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>{users.lexically_relative(world_->work()).native()});
    fs::remove(users);
    if (!fs::exists(world_->mods() / package)) world_->must(url(), "set_component_enabled", on);
  }
}

// A toggle on into a client on a bind mount of the state folder's disk: the parked
// package is copied in, then its source goes. Killed, or failing with EIO, at that
// unlink, the change is undone and the package stands in one folder only.
TEST_F(TakenNames, AToggleAcrossABindMountLeavesThePackageInOneFolder) {
  const Json args = client_args({{"componentId", "beta"}, {"enabled", true}});
  const Fault cross{.cross = world_->client()};
  auto calls = calls_of("set_component_enabled", args, cross);
  const test::LoggedCall* unlink = find(calls, "^unlinkat \\S*/disabled/" + std::regex_replace(beta_package(), std::regex("\\."), "\\.") + "$");
  ASSERT_NE(unlink, nullptr) << "the toggle removes no copied source";
  for (const std::string action : {"kill", "EIO"}) {
    SCOPED_TRACE(action);
    world_->load_template("installed");
    Fault fault = cross;
    fault.at = unlink->n;
    fault.action = action;
    auto run = world_->host(url(), {{"set_component_enabled", args}}, fault);
    if (action == "EIO") {
      EXPECT_EQ(run.answers[1]["ok"], false) << run.answers[1];
    }
    auto next = world_->host(url(), {{"create_snapshot", client_args()}}, cross);
    EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_TRUE(fs::exists(parked() / beta_package()));
    EXPECT_FALSE(fs::exists(world_->mods() / beta_package()));
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>());
  }
}

}  // namespace
}  // namespace velkaro

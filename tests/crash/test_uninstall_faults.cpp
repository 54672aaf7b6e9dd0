// An uninstall that is to restore the newest snapshot: with an I/O error where it looks
// for the snapshots (listing the backups folder, reading a snapshot.ini) it fails with
// the error before anything is removed, and keeps the snapshots; killed while it puts
// another author's removed mod back, it leaves no part of a file under its name, and
// the next uninstall puts the mod back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crash/crash_world.h"
#include "deploy/manifest.h"
#include "fsx/file_hash.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Fault;
using test::read_calls;

// A client with alpha and beta installed and a snapshot taken of it.
class UninstallFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_release_folder(dir_ / "releases",
                               {{test::kCrashGame, "2.4.0", "compatible", {{.id = "alpha"}, {.id = "beta"}}}});
    service_.emplace(dir_ / "releases", world_.keys().secret_key);
    test::write_client_folder(world_.client(), {.version = "v.1.36.0.1 #1"});
    world_.must(service_->url(), "prepare_install", {{"clientPath", client_}});
    world_.must(service_->url(), "install_modpack",
                {{"request", {{"clientPath", client_}, {"components", {"alpha", "beta"}}, {"removeOthers", Json::array()}}}});
    world_.must(service_->url(), "create_snapshot", {{"clientPath", client_}});
  }

  test::TempDir dir_;
  CrashWorld world_{dir_.path()};
  std::optional<test::ReleaseServiceProcess> service_;
  const std::string client_ = world_.client().native();
};

TEST_F(UninstallFaults, AnIoErrorLookingForSnapshotsFailsTheUninstallBeforeAnythingGoes) {
  world_.save_template("installed");
  const Json uninstall = {{"request", {{"clientPath", client_}, {"restoreSnapshot", true}}}};

  // The uninstall's calls, the read side too, counted without acting.
  fs::path log = dir_ / "calls.log";
  world_.load_template("installed");
  auto counted = world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, Fault{.reads = true, .log = log});
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  // The counting run removed the state folder; the template names it again.
  world_.load_template("installed");
  const fs::path backups = world_.client_state() / "backups";
  // The first read of a snapshot.ini, and the listing of the backups folder that found
  // it: the run of readdir calls right before it (the host lists that folder for other
  // work too).
  auto calls = read_calls(log);
  long reading = test::first_call(calls, [](const test::LoggedCall& c) {
    return (c.call == "read" || c.call == "pread" || c.call == "pread64") && c.path.ends_with("/snapshot.ini");
  });
  long listing = 0, last_listed = 0;
  for (const auto& c : calls) {
    if (c.n >= reading) break;
    if (c.call != "readdir" || c.path != backups.native()) continue;
    if (listing == 0 || c.n != last_listed + 1) listing = c.n;
    last_listed = c.n;
  }
  ASSERT_GT(listing, 0);
  ASSERT_GT(reading, 0);

  for (auto [what, at] : {std::pair{"listing the backups folder", listing}, std::pair{"reading snapshot.ini", reading}}) {
    SCOPED_TRACE(what);
    world_.load_template("installed");
    auto before = world_.client_digests();
    auto run = world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, Fault{.at = at, .action = "EIO", .reads = true});
    ASSERT_EQ(run.answers[1]["ok"], false) << run.answers[1];
    EXPECT_EQ(run.answers[1]["error"]["code"], "io") << run.answers[1];
    EXPECT_EQ(world_.client_digests(), before);
    ASSERT_FALSE(world_.client_state().empty());
    EXPECT_TRUE(fs::exists(world_.client_state() / "manifest.ini"));
    EXPECT_FALSE(test::entry_names(world_.client_state() / "backups").empty());
  }
}

TEST_F(UninstallFaults, AKillWhileRemovedModsComeBackLeavesNoPartOfAFile) {
  // Another author's folder that the installation removed, as its snapshot holds it.
  fs::path backups = world_.client_state() / "backups";
  fs::path snapshot = backups / test::entry_names(backups).front();
  fs::path removed = snapshot / "removed" / "mods" / "someone.folder";
  test::write_file(removed / "big.bin", std::string(512 * 1024, 'b'));
  test::write_file(removed / "sub" / "small.txt", "small");
  const auto whole = test::tree_digests(removed);
  world_.save_template("removed");
  const Json uninstall = {{"request", {{"clientPath", client_}, {"restoreSnapshot", true}}}};
  const fs::path theirs = world_.mods() / "someone.folder";

  fs::path log = dir_ / "calls.log";
  world_.load_template("removed");
  ASSERT_EQ(world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, Fault{.log = log}).answers[1]["ok"], true);
  ASSERT_EQ(test::tree_digests(theirs), whole);
  // Every call that writes a file of that folder, where a kill would cut the file short.
  std::vector<long> points;
  for (const auto& c : read_calls(log)) {
    bool content = c.call == "copy_file_range" || c.call == "ioctl_ficlone" || c.call.find("write") != std::string::npos;
    if (content && c.path.starts_with(theirs.native() + "/")) points.push_back(c.n);
  }
  ASSERT_FALSE(points.empty());
  for (long at : points) {
    SCOPED_TRACE("killed at " + std::to_string(at));
    world_.load_template("removed");
    ASSERT_TRUE(world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, at).killed());
    ASSERT_EQ(test::torn_files(test::tree_digests(theirs), {whole}), std::vector<std::string>());
    ASSERT_TRUE(fs::exists(world_.client_state()));
    auto again = world_.host(service_->url(), {{"uninstall_modpack", uninstall}});
    ASSERT_EQ(again.answers[1]["ok"], true) << again.answers[1];
    EXPECT_EQ(test::tree_digests(theirs), whole);
    EXPECT_TRUE(world_.client_state().empty());
  }
}

// The user's own copy of a library's file that the installation removed, kept in the
// snapshot: the uninstall with restore puts it back in place of the manager's library.
// With EIO where a work record is removed once its change is through, the copy still
// stands after the uninstall, or the state folder with the snapshot stays.
TEST_F(UninstallFaults, AFailedRecordRemovalNeverTakesAUsersLibraryCopyPutBack) {
  const fs::path library = world_.mods() / "lib.one_1.0.wotmod";
  test::write_file(library, "library one");
  auto manifest = read_manifest(world_.client_state());
  ASSERT_TRUE(manifest && *manifest);
  (*manifest)->dependencies.push_back({"one", library.filename().native(), *fsx::sha256_file(library), false});
  ASSERT_TRUE(write_manifest(world_.client_state(), **manifest));
  fs::path backups = world_.client_state() / "backups";
  test::write_file(backups / test::entry_names(backups).front() / "removed" / "mods" / library.filename(), "the user's copy");
  world_.save_template("library");
  const Json uninstall = {{"request", {{"clientPath", client_}, {"restoreSnapshot", true}}}};

  fs::path log = dir_ / "calls.log";
  ASSERT_EQ(world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, Fault{.log = log}).answers[1]["ok"], true);
  ASSERT_EQ(test::read_file(library), "the user's copy");
  std::vector<long> points;
  for (const auto& c : read_calls(log)) {
    bool record = c.path.ends_with("/work.vrk-done") || c.path.ends_with("/work.vrk-record");
    if (c.call.starts_with("unlink") && record) points.push_back(c.n);
  }
  ASSERT_FALSE(points.empty());
  std::printf("EIO at %zu removals of a work record\n", points.size());
  for (long at : points) {
    SCOPED_TRACE("EIO at " + std::to_string(at));
    world_.load_template("library");
    auto run = world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, Fault{.at = at, .action = "EIO"});
    bool copy = fs::exists(library) && test::read_file(library) == "the user's copy";
    EXPECT_TRUE(copy || !world_.client_state().empty()) << run.answers[1];
  }
}

#if defined(VELKARO_MANAGER_PATH) && defined(VELKARO_KILL_AT_CALL_PATH)
// The uninstall-only mode (what the system's uninstaller runs), with the hook when `fault`.
class UninstallOnlyMode : public UninstallFaults {
 protected:
  void SetUp() override {
    UninstallFaults::SetUp();
    // Another author's mod, and one of the manager's libraries on the manifest.
    test::write_file(world_.mods() / "other.author.wotmod", "someone else's mod");
    test::write_file(library_, "library one");
    auto manifest = read_manifest(world_.client_state());
    ASSERT_TRUE(manifest && *manifest);
    (*manifest)->dependencies.push_back({"one", library_.filename().native(), *fsx::sha256_file(library_), false});
    ASSERT_TRUE(write_manifest(world_.client_state(), **manifest));
    world_.save_template("installed");
  }

  test::ChildResult uninstall_mods(std::optional<Fault> fault = std::nullopt) const {
    test::ChildOptions options = world_.uninstall_mods_options(VELKARO_MANAGER_PATH);
    if (fault) {
      options.env["LD_PRELOAD"] = VELKARO_KILL_AT_CALL_PATH;
      options.env["KILL_AT_ROOT"] = world_.work().native();
      options.env["KILL_AT_CALL"] = std::to_string(fault->at);
      options.env["KILL_AT_ACTION"] = fault->action;
      if (!fault->log.empty()) options.env["KILL_AT_LOG"] = fault->log.native();
      if (!fault->fault_path.empty()) options.env["KILL_AT_FAULT_PATH"] = fault->fault_path.native();
    }
    return test::run_child(options);
  }
  // With every setting of the hook (a pause, the read side counted).
  test::ChildResult run(const Fault& fault, bool flock = true) const {
    test::ChildOptions options = world_.uninstall_mods_options(VELKARO_MANAGER_PATH);
    if (!flock) options.env["KILL_AT_NO_FLOCK"] = "1";
    return test::run_with_fault(options.argv, options.env, world_.work(), fault);
  }

  const fs::path library_ = world_.mods() / "lib.one_1.0.wotmod";
};

// Killed, or failed by EIO, at each call that changes a file, then run again: a failed
// run that exits 0 leaves the client uninstalled already; the second run ends with
// success, the client as one unkilled run leaves it, the state folder gone.
TEST_F(UninstallOnlyMode, KilledOrFailedAtEachCallThenRunAgainFinishes) {
  fs::path log = dir_ / "uninstall-mods.log";
  world_.load_template("installed");
  auto clean = uninstall_mods(Fault{.log = log});
  ASSERT_EQ(clean.exit_status, 0) << clean.out << clean.err;
  const auto after = world_.client_digests();
  ASSERT_FALSE(after.contains("client/mods/1.36.0.1/lib.one_1.0.wotmod"));
  ASSERT_TRUE(after.contains("client/mods/1.36.0.1/other.author.wotmod"));
  std::vector<long> points;
  for (const auto& c : read_calls(log)) points.push_back(c.n);
  ASSERT_FALSE(points.empty());
  std::size_t faulty = 0;
  for (const char* action : {"kill", "EIO"}) {
    for (long at : points) {
      world_.load_template("installed");
      auto first = uninstall_mods(Fault{.at = at, .action = action});
      std::vector<std::string> problems;
      if (std::string(action) == "kill" && first.exit_status != -1) problems.push_back("not killed");
      if (first.exit_status == 0) {
        auto now = world_.client_digests();
        if (now != after || !world_.client_state().empty()) problems.push_back("exited 0 with the client not uninstalled");
      }
      auto again = uninstall_mods();
      if (again.exit_status != 0) problems.push_back("the second run failed: " + again.out.substr(0, 400));
      if (!world_.client_state().empty()) problems.push_back("the state folder stays");
      auto now = world_.client_digests();
      if (now != after) problems.push_back("not the uninstalled client: " + test::difference(now, after));
      auto left = world_.temporary_leftovers();
      if (!left.empty()) problems.push_back("temporary names left: " + left.front());
      if (problems.empty()) continue;
      ++faulty;
      ADD_FAILURE() << action << " at call " << at << ":\n  " << fmt::format("{}", fmt::join(problems, "\n  "));
    }
  }
  std::printf("uninstall-mods faulted at %zu calls each way, %zu faulty\n", points.size(), faulty);
}

// A package it set aside cannot be deleted (EPERM from its removal on): the run takes the mod
// pack out but for that file, and says the client is kept; a run while it still cannot
// go fails on nothing else; once it can, the next run ends with success and the client
// as an unfaulted run leaves it.
TEST_F(UninstallOnlyMode, APackageThatCannotBeDeletedStopsNothing) {
  fs::path log = dir_ / "uninstall-mods.log";
  world_.load_template("installed");
  ASSERT_EQ(uninstall_mods(Fault{.log = log}).exit_status, 0);
  const auto after = world_.client_digests();
  fs::path stuck;
  long removal = 0;
  for (const auto& c : read_calls(log)) {
    if (stuck.empty() && c.call.starts_with("unlink") && c.path.ends_with(".mtmod.vrk-old")) {
      stuck = c.path;
      removal = c.n;
    }
  }
  ASSERT_FALSE(stuck.empty());
  world_.load_template("installed");
  for (const Fault& cannot : {Fault{.at = removal, .action = "EPERM"}, Fault{.action = "EPERM", .fault_path = stuck}}) {
    auto first = uninstall_mods(cannot);
    EXPECT_EQ(first.exit_status, 1) << first.out;
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(world_.client_state() / "manifest.ini"));
    auto now = test::without_temporary(world_.client_digests());
    EXPECT_EQ(now, after) << test::difference(now, after);
  }
  auto again = uninstall_mods();
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_TRUE(world_.client_state().empty()) << "the state folder stays";
  EXPECT_EQ(world_.client_digests(), after) << test::difference(world_.client_digests(), after);
  EXPECT_TRUE(world_.temporary_leftovers().empty());
}

// Killed at its first removal, after the removal's record is committed; then the user's
// entries take the recorded names (a file of their own under the library's name, a
// folder under a package's). The run that follows leaves them, as an unkilled run would.
TEST_F(UninstallOnlyMode, KilledAfterItsRecordThenRunAgainLeavesTheUsersEntries) {
  fs::path log = dir_ / "uninstall-mods.log";
  world_.load_template("installed");
  ASSERT_EQ(uninstall_mods(Fault{.log = log}).exit_status, 0);
  auto calls = read_calls(log);
  long commit = test::first_call(calls, [](const test::LoggedCall& c) {
    return c.call.starts_with("rename") && c.path.ends_with("/work.vrk-done");
  });
  ASSERT_GT(commit, 0);

  world_.load_template("installed");
  fs::path package;
  for (const auto& e : fs::directory_iterator(world_.mods())) {
    if (e.path().filename().native().starts_with("velkaro.alpha_")) package = e.path();
  }
  ASSERT_FALSE(package.empty());
  ASSERT_EQ(uninstall_mods(Fault{.at = commit + 1}).exit_status, -1);
  ASSERT_TRUE(fs::exists(world_.client_state() / "work.vrk-done"));
  test::write_file(library_, "the user's own build of the library");
  fs::remove(package);
  test::write_file(package / "notes.txt", "the user's notes");

  auto again = uninstall_mods();
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_TRUE(fs::exists(library_)) << "the user's file under the library's name was removed";
  EXPECT_TRUE(fs::exists(package / "notes.txt")) << "the user's folder under a package's name was removed";
}

// The client's drive is away (its folder moved) while the state folder holds what a kill
// left: the uninstall's record killed before its commit point (the packages set aside)
// or past it. The mode keeps that state folder, its record being the only way the
// set-aside files get their names back; a state folder without a record goes as before.
// With the folder back, a start of the host settles the record: the client is whole
// again (or out, for a record past its commit point), and no working names stay.
TEST_F(UninstallOnlyMode, AClientAwayKeepsItsStateFolderWhileARecordWaits) {
  const Json uninstall = {{"request", {{"clientPath", world_.client().native()}}}};
  fs::path log = dir_ / "calls.log";
  world_.load_template("installed");
  const auto installed = world_.client_digests();
  ASSERT_EQ(world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, Fault{.log = log}).answers[1]["ok"], true);
  const auto uninstalled = world_.client_digests();
  auto calls = read_calls(log);
  long aside = test::first_call(calls, [](const test::LoggedCall& c) {
    return c.call.starts_with("rename") && c.path.ends_with(".mtmod.vrk-old");
  });
  long commit = test::first_call(calls, [](const test::LoggedCall& c) {
    return c.call.starts_with("rename") && c.path.ends_with("/work.vrk-done");
  });
  ASSERT_GT(aside, 0);
  ASSERT_GT(commit, aside);

  struct Row {
    const char* what;
    long kill_at;  // 0: no kill, no record
    const test::Digests* back;
  };
  const Row rows[] = {{"killed before the commit point", aside + 1, &installed},
                      {"killed past the commit point", commit + 1, &uninstalled},
                      {"no record", 0, nullptr}};
  const fs::path away = world_.work() / "Tanki.away";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    world_.load_template("installed");
    if (row.kill_at > 0) {
      ASSERT_TRUE(world_.host(service_->url(), {{"uninstall_modpack", uninstall}}, row.kill_at).killed());
    }
    const fs::path state = world_.client_state();
    fs::rename(world_.client(), away);
    auto only = uninstall_mods();
    fs::rename(away, world_.client());
    if (row.back == nullptr) {
      EXPECT_EQ(only.exit_status, 0) << only.out;
      EXPECT_FALSE(fs::exists(state)) << "a state folder without a record stays";
      continue;
    }
    EXPECT_EQ(only.exit_status, 1) << only.out;
    ASSERT_TRUE(fs::exists(state)) << "the state folder went with the record that waits for the client";
    auto start = world_.host(service_->url(), {{"get_installation", {{"clientPath", world_.client().native()}}}});
    EXPECT_TRUE(start.answers.contains(1)) << start.child.err;
    EXPECT_EQ(world_.client_digests(), *row.back) << test::difference(world_.client_digests(), *row.back);
    EXPECT_TRUE(world_.temporary_leftovers().empty()) << fmt::format("{}", fmt::join(world_.temporary_leftovers(), ", "));
  }
}

// On a file system without flock, a client whose folder is gone and whose state folder
// holds no record loses that folder as it does where the lock is taken.
TEST_F(UninstallOnlyMode, AClientGoneLosesItsStateFolderWithoutFlock) {
  world_.load_template("installed");
  const fs::path state = world_.client_state();
  fs::remove_all(world_.client());
  auto only = run(Fault{}, false);
  EXPECT_EQ(only.exit_status, 0) << only.out;
  EXPECT_FALSE(fs::exists(state)) << "the state folder of a client that is gone stays";
}

// client.ini, which names the client, or the client's own files failing to be read (EIO at
// an open or a read before the change begins): the client is not taken for gone, its state
// folder and the mod pack stay for a later run, and that run takes the mod pack out.
TEST_F(UninstallOnlyMode, AClientThatFailsToBeReadIsNoClientGone) {
  fs::path log = dir_ / "uninstall-mods.log";
  world_.load_template("installed");
  ASSERT_EQ(run(Fault{.reads = true, .log = log}).exit_status, 0);
  const auto after = world_.client_digests();
  std::vector<long> points;
  const std::string client = world_.client().native() + "/";
  for (const auto& c : read_calls(log)) {
    if (c.path.ends_with("/work.vrk-record")) break;
    const bool named = c.path.ends_with("/client.ini") || c.path.starts_with(client);
    if (named && (c.call.starts_with("open") || c.call == "read")) points.push_back(c.n);
  }
  ASSERT_FALSE(points.empty());
  for (long at : points) {
    SCOPED_TRACE("EIO at " + std::to_string(at));
    world_.load_template("installed");
    auto first = run(Fault{.at = at, .action = "EIO", .reads = true});
    if (first.exit_status == 0) {
      EXPECT_EQ(world_.client_digests(), after) << "ended with success: " << test::difference(world_.client_digests(), after);
    }
    auto again = uninstall_mods();
    EXPECT_EQ(again.exit_status, 0) << again.out;
    EXPECT_EQ(world_.client_digests(), after) << test::difference(world_.client_digests(), after);
  }
}

// The folder of all of them made a link that loops while the run waits at each call before
// its change's first step: a state folder that cannot be looked at (ELOOP, as EACCES or
// EIO) is none gone, so a run that ends with success has taken the mod pack out.
TEST_F(UninstallOnlyMode, AStateFolderThatCannotBeLookedAtIsNotTakenForGone) {
  fs::path log = dir_ / "uninstall-mods.log";
  world_.load_template("installed");
  auto counted = run(Fault{.reads = true, .log = log});
  ASSERT_EQ(counted.exit_status, 0) << counted.out;
  const auto after = world_.client_digests();
  world_.load_template("installed");
  const fs::path state = world_.client_state();
  const fs::path clients = state.parent_path();
  const fs::path away = clients.native() + ".away";
  auto calls = read_calls(log);
  long record = test::first_call(calls, [](const test::LoggedCall& c) { return c.path.ends_with("/work.vrk-record"); });
  ASSERT_GT(record, 0);
  long first = test::first_call(calls, [&](const test::LoggedCall& c) { return c.path.starts_with(state.native()); });
  ASSERT_GT(first, 0);
  std::size_t reached = 0;
  for (long at = first; at < record; ++at) {
    SCOPED_TRACE("looping at call " + std::to_string(at));
    world_.load_template("installed");
    auto [paused, answer] = test::run_paused(
        at, true, dir_ / "go",
        [&](const Fault& fault) { return Json{{"exit", run(fault).exit_status}}; },
        [&] {
          fs::rename(clients, away);
          fs::create_directory_symlink(clients.filename(), clients);
        });
    if (fs::is_symlink(clients)) fs::remove(clients);
    if (fs::exists(away)) fs::rename(away, clients);
    if (!paused) continue;
    ++reached;
    if (answer["exit"] != 0) continue;
    EXPECT_EQ(world_.client_digests(), after) << "ended with success: " << test::difference(world_.client_digests(), after);
  }
  EXPECT_GT(reached, 0u);
}
#endif

}  // namespace
}  // namespace velkaro

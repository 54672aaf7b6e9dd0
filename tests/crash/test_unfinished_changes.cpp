// Changes whose last steps do not go through: an entry that a finished change cannot
// remove, the uninstall's removal of the client state folder stopped by a kill or an
// error, and the undo of a toggle on a full state disk. The client is never stuck: every
// later command works, and a fresh start or the next command ends what was left.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::Fault;
using test::LoggedCall;

bool below(const std::string& path, const fs::path& folder) {
  const std::string& f = folder.native();
  return path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/';
}

class UnfinishedChanges : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    world_->save_template("earlier");
  }

  const std::string& url() const { return new_service_->url(); }
  Json client_args() const { return {{"clientPath", world_->client().native()}}; }
  Json toggle(const std::string& id, bool enabled) const {
    return {{"clientPath", world_->client().native()}, {"componentId", id}, {"enabled", enabled}};
  }
  Json uninstall() const { return {{"request", {{"clientPath", world_->client().native()}}}}; }

  // One command in a host of its own, under the fault when given.
  Json answer(const std::string& cmd, const Json& args, const std::optional<Fault>& fault = std::nullopt) const {
    auto run = world_->host(url(), {{cmd, args}}, fault);
    EXPECT_FALSE(run.child.timed_out) << cmd;
    return run.answers[1];
  }

  // The client with the mod pack out: no state folder, nothing under a working name.
  void expect_uninstalled(const std::string& when) const {
    Json view = answer("get_installation", client_args());
    EXPECT_EQ(view["value"]["installed"], false) << when << ": " << view;
    EXPECT_TRUE(world_->client_state().empty()) << when << ": the client state folder stays";
    auto left = world_->temporary_leftovers();
    EXPECT_TRUE(left.empty()) << when << ": " << fmt::format("{}", fmt::join(left, ", "));
  }
};

// The install that removes another author's folder holding a file that cannot be
// deleted: it answers ok with the folder left under its working name, and nothing that
// follows fails on it while it stands. The mods folder check lists it; once it can be
// deleted, the next start removes it.
TEST_F(UnfinishedChanges, AnEntryThatCannotBeRemovedBlocksNoLaterCommand) {
  const CrashWorld& w = *world_;
  const fs::path aside = w.mods() / "other.folder.vrk-old";
  const Fault stuck{.action = "EPERM", .fault_path = aside / "inner" / "second.txt"};
  Json installed = answer("install_modpack", install_call_args(w, {"alpha", "beta"}, {w.mods() / "other.folder"}), stuck);
  ASSERT_EQ(installed["ok"], true) << installed;
  ASSERT_TRUE(fs::exists(aside / "inner" / "second.txt"));

  Json conflicts = answer("get_conflicts", client_args(), stuck);
  EXPECT_EQ(conflicts["value"]["leftovers"], Json::array({fmt::format("mods/{}/other.folder.vrk-old", test::kCrashGame)}))
      << conflicts;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"set_component_enabled", toggle("alpha", false)}, {"create_snapshot", client_args()},
           {"set_component_enabled", toggle("alpha", true)}, {"uninstall_modpack", uninstall()}}) {
    Json a = answer(cmd, args, stuck);
    EXPECT_EQ(a["ok"], true) << cmd << ": " << a;
  }
  EXPECT_EQ(answer("get_installation", client_args(), stuck)["value"]["installed"], false);
  EXPECT_TRUE(fs::exists(aside / "inner" / "second.txt")) << "the fault did not hold";
  EXPECT_FALSE(fs::exists(w.mods() / "other.author.wotmod.vrk-old"));

  // The file can be deleted again: the next start finishes the removal.
  expect_uninstalled("after the next start");
  EXPECT_FALSE(fs::exists(aside));
}

// Leftovers that cannot be finished or read again: one whose record cannot be removed
// (its finish fails again each time) fails no later command, and every other leftover is
// still tried and finished; one that cannot be read is passed over by the mods folder
// check, which lists what the others still hold.
TEST_F(UnfinishedChanges, ALeftoverThatFailsAgainOrCannotBeReadStopsNoOther) {
  const CrashWorld& w = *world_;
  const fs::path aside = w.mods() / "other.folder.vrk-old";
  const fs::path state = w.client_state();
  const Fault stuck{.action = "EPERM", .fault_path = aside / "inner" / "second.txt"};
  Json installed = answer("install_modpack", install_call_args(w, {"alpha", "beta"}, {w.mods() / "other.folder"}), stuck);
  ASSERT_EQ(installed["ok"], true) << installed;
  ASSERT_TRUE(fs::exists(state / "work.vrk-left"));
  // A second leftover of the same entry.
  fs::copy_file(state / "work.vrk-left", state / "work-1.vrk-left");

  {
    SCOPED_TRACE("one cannot be read");
    // Held, the client lock keeps start-up from settling the leftovers first.
    const int held = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const fs::path log = dir_ / "conflicts.log";
    ASSERT_EQ(answer("get_conflicts", client_args(), Fault{.reads = true, .log = log})["ok"], true);
    long read = test::first_call(test::read_calls(log), [&](const LoggedCall& call) {
      return call.call.starts_with("read") && call.path == (state / "work.vrk-left").native();
    });
    ASSERT_GT(read, 0) << "the check reads no leftover";
    Json conflicts = answer("get_conflicts", client_args(), Fault{.at = read, .action = "EIO", .reads = true});
    ::close(held);
    EXPECT_EQ(conflicts["value"]["leftovers"], Json::array({fmt::format("mods/{}/other.folder.vrk-old", test::kCrashGame)}))
        << conflicts;
  }
  {
    SCOPED_TRACE("one cannot be removed");
    const Fault kept{.action = "EPERM", .fault_path = state / "work.vrk-left"};
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"create_snapshot", client_args()}, {"set_component_enabled", toggle("alpha", false)}}) {
      Json a = answer(cmd, args, kept);
      EXPECT_EQ(a["ok"], true) << cmd << ": " << a;
    }
    EXPECT_TRUE(fs::exists(state / "work.vrk-left")) << "the fault did not hold";
    EXPECT_FALSE(fs::exists(state / "work-1.vrk-left")) << "the other leftover is not finished";
    EXPECT_FALSE(fs::exists(aside));
    // Once it can go, the next command removes it.
    EXPECT_EQ(answer("create_snapshot", client_args())["ok"], true);
    EXPECT_FALSE(fs::exists(state / "work.vrk-left"));
  }
}

// The uninstall whose state folder cannot be listed past its commit point (the listing
// of its leftovers as the finish begins, or the one as the drop begins): answered ok, the
// folder is cleared at once, manifest first, so that no read finds the mod pack
// installed, and the next start removes the folder.
TEST_F(UnfinishedChanges, AnUninstallWhoseStateFolderCannotBeDroppedClearsItFirst) {
  const CrashWorld& w = *world_;
  const fs::path state = w.client_state();
  const fs::path log = dir_ / "uninstall.log";
  ASSERT_EQ(answer("uninstall_modpack", uninstall(), Fault{.reads = true, .log = log})["ok"], true);
  const fs::path removing = w.state_root() / fsx::kManagerFolder / "removing";
  // Each listing of the state folder past the commit point, before its drop.
  std::vector<long> listings;
  bool committed = false;
  for (const auto& call : test::read_calls(log)) {
    committed = committed || (call.call.starts_with("rename") && call.path == (state / "work.vrk-done").native());
    if (!committed) continue;
    if (call.path == removing.native() || below(call.path, removing)) break;
    if (call.path == state.native() && (call.call.starts_with("getdents") || call.call.starts_with("readdir"))) {
      listings.push_back(call.n);
    }
  }
  ASSERT_FALSE(listings.empty()) << "the uninstall lists no state folder before its drop";
  for (long listing : listings) {
    SCOPED_TRACE(fmt::format("EIO at call {}", listing));
    w.load_template("earlier");
    Json a = answer("uninstall_modpack", uninstall(), Fault{.at = listing, .action = "EIO", .reads = true});
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_FALSE(fs::exists(state / "manifest.ini")) << "the manifest stays after the uninstall";
    expect_uninstalled("after the next start");
  }
}

// The uninstall killed, or failed by EIO or ENOSPC, at each call from its first on the
// removal folder on: the removal of the client state folder. An error there is answered
// ok; either way the next start leaves the client not installed with no state folder.
TEST_F(UnfinishedChanges, TheStateFoldersRemovalStoppedAtEachCall) {
  const CrashWorld& w = *world_;
  const fs::path log = dir_ / "uninstall.log";
  ASSERT_EQ(answer("uninstall_modpack", uninstall(), Fault{.log = log})["ok"], true);
  const Digests clean = test::client_state(w);
  const fs::path removing = w.state_root() / fsx::kManagerFolder / "removing";
  std::vector<long> points;
  for (const auto& call : test::read_calls(log)) {
    if (call.path == removing.native() || below(call.path, removing)) points.push_back(call.n);
  }
  ASSERT_FALSE(points.empty()) << "no call on the removal folder";
  for (const std::string action : {"kill", "EIO", "ENOSPC"}) {
    for (long n : points) {
      SCOPED_TRACE(fmt::format("{} at call {}", action, n));
      w.load_template("earlier");
      auto run = w.host(url(), {{"uninstall_modpack", uninstall()}}, Fault{.at = n, .action = action});
      if (action != "kill") {
        EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1];
        // Answered ok: reads find the mod pack out before anything settles again.
        EXPECT_FALSE(fs::exists(w.client_state() / "manifest.ini"));
      }
      expect_uninstalled("after the next start");
      EXPECT_EQ(test::client_state(w), clean) << test::difference(test::client_state(w), clean);
    }
  }
}

// The uninstall failing (EIO) at the removal of a package it set aside, past its commit
// point: answered ok, the mod pack reads as out at once, and the next start removes the
// rest.
TEST_F(UnfinishedChanges, AnUninstallFailingAtASetAsidePackageReadsAsOut) {
  const CrashWorld& w = *world_;
  const fs::path log = dir_ / "uninstall.log";
  ASSERT_EQ(answer("uninstall_modpack", uninstall(), Fault{.log = log})["ok"], true);
  std::vector<LoggedCall> removals;
  for (const auto& call : test::read_calls(log)) {
    if (call.call.starts_with("unlink") && call.path.ends_with(".mtmod.vrk-old")) removals.push_back(call);
  }
  ASSERT_FALSE(removals.empty());
  for (const auto& call : removals) {
    SCOPED_TRACE(call.path);
    w.load_template("earlier");
    Json a = answer("uninstall_modpack", uninstall(), Fault{.at = call.n, .action = "EIO"});
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_FALSE(fs::exists(w.client_state() / "manifest.ini"));
    // The same package still cannot go: reads in a later process find the mod pack out.
    Json view = answer("get_installation", client_args(), Fault{.action = "EPERM", .fault_path = call.path});
    EXPECT_EQ(view["value"]["installed"], false) << view;
    expect_uninstalled("once it can go");
  }
}

// The client state folder on a disk of its own that fills (ENOSPC there from a chosen
// call on) at each call a toggle off makes there after copying its package across: at
// its record, its manifest. The toggle is undone and answers disk_full: its undo, which
// copies the package back, needs no space on that disk.
TEST_F(UnfinishedChanges, AToggleUndoneOnAFullStateDisk) {
  const CrashWorld& w = *world_;
  const fs::path state = w.client_state();
  auto disk = test::SmallDisk::mount(state, 8 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  const Digests before = test::client_state(w);
  const fs::path log = dir_ / "toggle.log";
  ASSERT_EQ(answer("set_component_enabled", toggle("delta", false), Fault{.log = log})["ok"], true);
  w.must(url(), "set_component_enabled", toggle("delta", true));
  ASSERT_EQ(test::client_state(w), before);
  std::vector<long> points;
  bool copied = false;
  for (const auto& call : test::read_calls(log)) {
    copied = copied || (below(call.path, state / "disabled") && call.path.find("delta") != std::string::npos);
    if (copied && below(call.path, state)) points.push_back(call.n);
  }
  ASSERT_FALSE(points.empty()) << "no call on the state disk after the copy";
  for (long n : points) {
    SCOPED_TRACE(fmt::format("the state disk full from call {}", n));
    Json a = answer("set_component_enabled", toggle("delta", false), Fault{.at = n, .action = "ENOSPC", .fault_path = state});
    if (a["ok"] == true) {
      w.must(url(), "set_component_enabled", toggle("delta", true));
      continue;
    }
    EXPECT_EQ(a["error"]["code"], "disk_full") << a;
    EXPECT_EQ(test::client_state(w), before) << test::difference(test::client_state(w), before);
    auto left = w.temporary_leftovers();
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  }
}

}  // namespace
}  // namespace velkaro

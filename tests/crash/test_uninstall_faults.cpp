// An uninstall that is to restore the newest snapshot: with an I/O error where it looks
// for the snapshots (listing the backups folder, reading a snapshot.ini) it fails with
// the error before anything is removed, and keeps the snapshots; killed while it puts
// another author's removed mod back, it leaves no part of a file under its name, and
// the next uninstall puts the mod back whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/crash_world.h"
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

struct Call {
  long n = 0;
  std::string call;
  std::string path;
};

std::vector<Call> read_calls(const fs::path& log) {
  std::vector<Call> calls;
  for (const auto& line : test::split_lines(test::read_file(log))) {
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    calls.push_back({std::stol(line.substr(0, first)), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return calls;
}

TEST(UninstallFaults, AnIoErrorLookingForSnapshotsFailsTheUninstallBeforeAnythingGoes) {
  test::TempDir dir;
  test::write_release_folder(dir / "releases",
                             {{test::kCrashGame, "2.4.0", "compatible", {{.id = "alpha"}, {.id = "beta"}}}});
  CrashWorld world(dir.path());
  test::ReleaseServiceProcess service(dir / "releases", world.keys().secret_key);
  test::write_client_folder(world.client(), {.version = "v.1.36.0.1 #1"});
  const std::string client = world.client().native();
  world.must(service.url(), "prepare_install", {{"clientPath", client}});
  world.must(service.url(), "install_modpack",
             {{"request", {{"clientPath", client}, {"components", {"alpha", "beta"}}, {"removeOthers", Json::array()}}}});
  world.must(service.url(), "create_snapshot", {{"clientPath", client}});
  world.save_template("installed");
  const Json uninstall = {{"request", {{"clientPath", client}, {"restoreSnapshot", true}}}};

  // The uninstall's calls, the read side too, counted without acting.
  fs::path log = dir / "calls.log";
  world.load_template("installed");
  auto counted = world.host(service.url(), {{"uninstall_modpack", uninstall}}, Fault{.reads = true, .log = log});
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  // The counting run removed the state folder; the template names it again.
  world.load_template("installed");
  const fs::path backups = world.client_state() / "backups";
  // The first read of a snapshot.ini, and the listing of the backups folder that found
  // it: the run of readdir calls right before it (the host lists that folder for other
  // work too).
  auto calls = read_calls(log);
  long reading = 0;
  for (const auto& c : calls) {
    if ((c.call == "read" || c.call == "pread" || c.call == "pread64") && c.path.ends_with("/snapshot.ini")) {
      reading = c.n;
      break;
    }
  }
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
    world.load_template("installed");
    auto before = world.client_digests();
    auto run = world.host(service.url(), {{"uninstall_modpack", uninstall}}, Fault{.at = at, .action = "EIO", .reads = true});
    ASSERT_EQ(run.answers[1]["ok"], false) << run.answers[1];
    EXPECT_EQ(run.answers[1]["error"]["code"], "io") << run.answers[1];
    EXPECT_EQ(world.client_digests(), before);
    ASSERT_FALSE(world.client_state().empty());
    EXPECT_TRUE(fs::exists(world.client_state() / "manifest.ini"));
    EXPECT_FALSE(test::entry_names(world.client_state() / "backups").empty());
  }
}

TEST(UninstallFaults, AKillWhileRemovedModsComeBackLeavesNoPartOfAFile) {
  test::TempDir dir;
  test::write_release_folder(dir / "releases",
                             {{test::kCrashGame, "2.4.0", "compatible", {{.id = "alpha"}, {.id = "beta"}}}});
  CrashWorld world(dir.path());
  test::ReleaseServiceProcess service(dir / "releases", world.keys().secret_key);
  test::write_client_folder(world.client(), {.version = "v.1.36.0.1 #1"});
  const std::string client = world.client().native();
  world.must(service.url(), "prepare_install", {{"clientPath", client}});
  world.must(service.url(), "install_modpack",
             {{"request", {{"clientPath", client}, {"components", {"alpha", "beta"}}, {"removeOthers", Json::array()}}}});
  world.must(service.url(), "create_snapshot", {{"clientPath", client}});
  // Another author's folder that the installation removed, as its snapshot holds it.
  fs::path backups = world.client_state() / "backups";
  fs::path snapshot = backups / test::entry_names(backups).front();
  fs::path removed = snapshot / "removed" / "mods" / "someone.folder";
  test::write_file(removed / "big.bin", std::string(512 * 1024, 'b'));
  test::write_file(removed / "sub" / "small.txt", "small");
  const auto whole = test::tree_digests(removed);
  world.save_template("removed");
  const Json uninstall = {{"request", {{"clientPath", client}, {"restoreSnapshot", true}}}};
  const fs::path theirs = world.mods() / "someone.folder";

  fs::path log = dir / "calls.log";
  world.load_template("removed");
  ASSERT_EQ(world.host(service.url(), {{"uninstall_modpack", uninstall}}, Fault{.log = log}).answers[1]["ok"], true);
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
    world.load_template("removed");
    ASSERT_TRUE(world.host(service.url(), {{"uninstall_modpack", uninstall}}, at).killed());
    for (const auto& [name, digest] : test::tree_digests(theirs)) {
      if (test::has_temporary_component(name)) continue;
      ASSERT_TRUE(whole.contains(name) && whole.at(name) == digest) << name;
    }
    ASSERT_TRUE(fs::exists(world.client_state()));
    auto again = world.host(service.url(), {{"uninstall_modpack", uninstall}});
    ASSERT_EQ(again.answers[1]["ok"], true) << again.answers[1];
    EXPECT_EQ(test::tree_digests(theirs), whole);
    EXPECT_TRUE(world.client_state().empty());
  }
}

}  // namespace
}  // namespace velkaro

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

}  // namespace
}  // namespace velkaro

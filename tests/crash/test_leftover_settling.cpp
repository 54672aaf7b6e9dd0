// The host killed (SIGKILL) at one chosen file call of a changing command, then the next
// command on the client run: what the kill left (retired and staged packages, files a
// migration set aside, temporary files, a half-replaced configuration folder) is settled
// by it, and nothing the client held is lost. The call is found in the log of an
// unkilled run of the same command from the same start.
#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>


#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "json/json_io.h"
#include "support/child_process.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::kCrashGame;

// Which call to act at: the first call whose log line matches `call`, counted from the
// line after the last one that matches `after` (from the start without it).
struct KillPoint {
  std::string call;
  std::string after = {};
};

long find_call(const std::vector<std::string>& log, const KillPoint& point) {
  std::size_t from = 0;
  if (!point.after.empty()) {
    const std::regex after(point.after);
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (std::regex_search(log[i], after)) from = i + 1;
    }
  }
  const std::regex call(point.call);
  for (std::size_t i = from; i < log.size(); ++i) {
    if (std::regex_search(log[i], call)) return static_cast<long>(i) + 1;
  }
  return 0;
}

fs::path configs_of(const CrashWorld& world) { return world.client() / "mods" / "configs" / "velkaro"; }

// The mod pack's packages: the mods folder and the parked folder.
Digests packages_of(const CrashWorld& world) {
  Digests out;
  for (auto& [path, digest] : test::tree_digests(world.mods())) out["mods/" + path] = digest;
  for (auto& [path, digest] : test::tree_digests(world.client_state() / "disabled")) out["disabled/" + path] = digest;
  return out;
}

// The file's content; "" when it cannot be read.
std::string content_of(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? test::read_file(path) : std::string();
}

Json client_args(const CrashWorld& world, Json more = Json::object()) {
  more["clientPath"] = world.client().native();
  return more;
}

class LeftoverSettling : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases({{.id = "alpha", .version = "1.1"}, {.id = "beta", .version = "1.1"}, {.id = "delta", .version = "1.0"}});

    // An installation of the earlier release with beta parked, mod pack settings saved
    // as a profile and taken into a snapshot, then changed.
    test::write_client_folder(world_->client(), {.version = "v.1.36.0.1 #1"});
    test::write_file(configs_of(*world_) / "config.json", R"({"volume": 1})");
    test::write_file(configs_of(*world_) / "components.json", "{}");
    const std::string old_url = old_service_->url();
    world_->must(old_url, "prepare_install", client_args(*world_));
    world_->must(old_url, "install_modpack",
                 {{"request", {{"clientPath", world_->client().native()}, {"components", {"alpha", "beta", "delta"}}}}});
    world_->must(old_url, "set_component_enabled", client_args(*world_, {{"componentId", "beta"}, {"enabled", false}}));
    Json profiles = world_->must(old_url, "save_profile", client_args(*world_, {{"name", "quiet"}}));
    profile_id_ = profiles["profiles"][0]["id"].get<std::string>();
    Json snapshots = world_->must(old_url, "create_snapshot", client_args(*world_));
    snapshot_id_ = snapshots[0]["id"].get<std::string>();
    test::write_file(configs_of(*world_) / "config.json", R"({"volume": 7})");
    world_->save_template("installed");
  }

  struct Case {
    std::string name;
    std::string start;
    std::string cmd;
    Json args;
    KillPoint point;
    // The command run after the kill, and what must hold once it answered.
    std::string next_cmd;
    Json next_args;
    std::function<void(const Digests& before, const Digests& unkilled)> check;
    // Where the next command must leave no leftover (below the work folder); all of it
    // when empty. A profile command settles the configuration folder only: packages are
    // settled by the next command that changes them, under the operation lock.
    std::string settled_below = {};
  };

  void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string url = new_service_->url();
    world_->load_template(c.start);
    Digests before = packages_of(*world_);
    fs::path log = dir_ / (c.name + "-calls.log");
    auto unkilled = world_->host(url, {{c.cmd, c.args}}, 0, log);
    ASSERT_EQ(unkilled.answers[1]["ok"], true) << unkilled.answers[1] << unkilled.child.err;
    Digests after_unkilled = packages_of(*world_);
    long at = find_call(test::split_lines(test::read_file(log)), c.point);
    ASSERT_GT(at, 0) << "no call matches " << c.point.call;

    world_->load_template(c.start);
    auto crashed = world_->host(url, {{c.cmd, c.args}}, at);
    ASSERT_TRUE(crashed.killed()) << "not killed at call " << at;
    ASSERT_FALSE(world_->temporary_leftovers().empty()) << "the kill at call " << at << " left nothing to settle";

    auto next = world_->host(url, {{c.next_cmd, c.next_args}});
    ASSERT_EQ(next.answers[1]["ok"], true) << next.answers[1] << next.child.err;
    std::vector<std::string> left;
    for (auto& path : world_->temporary_leftovers()) {
      if (path.starts_with(c.settled_below)) left.push_back(std::move(path));
    }
    EXPECT_EQ(left, std::vector<std::string>());
    c.check(before, after_unkilled);
  }

  std::string profile_id_;
  std::string snapshot_id_;
};

TEST_F(LeftoverSettling, TheNextCommandSettlesWhatAKillLeft) {
  CrashWorld& w = *world_;
  // The commit's placement of a package (a rename onto a package name) and retirement.
  const std::string placed = R"(renameat2 .*\.mtmod$)";
  const std::string retired = R"(renameat2 .*\.vrk-old$)";
  auto packages_are = [&](const Digests& expected) { EXPECT_EQ(packages_of(w), expected); };
  auto config_volume = [&] {
    Json config = Json::parse(content_of(configs_of(w) / "config.json"), nullptr, false);
    return config.is_object() ? config.value("volume", Json()) : Json();
  };

  // The game moved on to 1.37 with a stale copy of a package in its new mods folder.
  w.load_template("installed");
  test::write_client_folder(w.client(), {.version = "v.1.37.0.1 #1"});
  const fs::path new_mods = w.client() / "mods" / "1.37.0.1";
  test::write_file(new_mods / "velkaro.alpha_1.0.mtmod", "stale");
  w.save_template("moved");

  const std::vector<Case> cases = {
      // Killed as the update deletes the first retired package: the commit is finished,
      // so the packages are the new ones and no old one comes back.
      {"update-deleting", "installed", "update_modpack", client_args(w), {R"(unlinkat .*\.vrk-old$)", placed},
       "create_snapshot", client_args(w), [&](const Digests&, const Digests& unkilled) { packages_are(unkilled); }},
      // Killed as it places the first package: every retired package (the parked one
      // too) comes back and the staged ones go...
      {"update-placing", "installed", "update_modpack", client_args(w), {placed, retired}, "create_snapshot",
       client_args(w), [&](const Digests& before, const Digests&) { packages_are(before); }},
      // ... before the next update takes its snapshot, which holds none of them.
      {"update-placing-again", "installed", "update_modpack", client_args(w), {placed, retired}, "update_modpack",
       client_args(w),
       [&](const Digests&, const Digests& unkilled) {
         packages_are(unkilled);
         for (const auto& [path, digest] : test::tree_digests(w.client_state() / "backups")) {
           EXPECT_FALSE(test::has_temporary_component(path)) << path;
         }
       }},
      // A profile killed as its settings go into the copy of the configuration folder
      // that it swaps in: the copy goes.
      {"activate", "installed", "activate_profile", client_args(w, {{"id", profile_id_}}),
       {R"(rename(at2?)? .*/configs/velkaro\.vrk-new/config\.json$)"}, "activate_profile", client_args(w, {{"id", profile_id_}}),
       [&](const Digests&, const Digests&) { EXPECT_EQ(config_volume(), 1); }},
      // A restore killed between the two renames that replace the configuration folder:
      // the folder is back with what it held, and the profile saved next reads it.
      {"restore", "installed", "restore_snapshot", client_args(w, {{"id", snapshot_id_}}),
       {R"(renameat2? .*/configs/velkaro$)"}, "save_profile", client_args(w, {{"name", "loud"}}),
       [&](const Digests&, const Digests&) {
         EXPECT_EQ(config_volume(), 7);
         EXPECT_EQ(content_of(configs_of(w) / "components.json"), "{}");
       },
       "Tanki/mods/configs/"},
      // The same kill, then a command that changes packages: everything is settled.
      {"restore then snapshot", "installed", "restore_snapshot", client_args(w, {{"id", snapshot_id_}}),
       {R"(renameat2? .*/configs/velkaro$)"}, "create_snapshot", client_args(w),
       [&](const Digests&, const Digests&) {
         EXPECT_EQ(config_volume(), 7);
         EXPECT_EQ(content_of(configs_of(w) / "components.json"), "{}");
       }},
      // A migration killed right after it set the stale copy aside: it comes back.
      {"migrate", "moved", "migrate_modpack", client_args(w), {".", R"(renameat2 .*/1\.37\.0\.1/.*\.vrk-old$)"}, "create_snapshot",
       client_args(w),
       [&](const Digests& before, const Digests&) {
         EXPECT_EQ(content_of(new_mods / "velkaro.alpha_1.0.mtmod"), "stale");
         packages_are(before);
       }},
  };
  for (const auto& c : cases) run_case(c);
}

}  // namespace
}  // namespace velkaro

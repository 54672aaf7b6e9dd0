// The host killed (SIGKILL) at each file-changing call of an install, and of a
// reinstall over an earlier installation, driven through its line protocol against the
// test release service. After each kill: every file of the client is its old or its new
// version or absent (only our own temporary names may be partial), the automatic
// snapshot puts the old state back, and the next install leaves exactly the new state.
//
// VELKARO_CRASH_POINTS=N caps the kill points tried per case (default 60, spread evenly
// over all of them); "all" tries every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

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
using test::Digests;
using test::sample_points;
using test::without_temporary;

constexpr const char* kGame = test::kCrashGame;

Json install_request(const fs::path& client, const std::vector<std::string>& components,
                     const std::vector<fs::path>& remove_others = {}) {
  Json others = Json::array();
  for (const auto& p : remove_others) others.push_back(p.native());
  return {{"request", {{"clientPath", client.native()}, {"components", components}, {"removeOthers", others}}}};
}

std::set<std::string> snapshot_ids(const Json& list) {
  std::set<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& s : list) ids.insert(s.at("id").get<std::string>());
  return ids;
}

// What one case holds: the template to start from, the install to interrupt and the
// state before and after an uninterrupted one.
struct CrashCase {
  std::string name;
  std::string template_name;
  Json request;
  Digests old_state = {};
  Digests new_state = {};
  Json new_installation = {};
};

// The parts of an installation that the disk decides (the date of the install aside).
Json installed_components(const Json& installation) {
  Json out = installation;
  if (out.is_object()) out.erase("installedAt");
  return out;
}

class InstallCrash : public test::CrashTest {
 protected:
  void SetUp() override {
    // The earlier installation's release and the new one.
    start_releases(release_adding_gamma());

    // A client with another author's mod in each folder and the new catalog cached.
    test::write_client_folder(world_->client(), {.version = "v.1.36.0.1 #1"});
    test::write_file(world_->mods() / "other.author.wotmod", "someone else's mod");
    test::write_file(world_->client() / "res_mods" / kGame / "scripts" / "tweak.py", "print('tweak')\n");
    world_->must(new_service_->url(), "prepare_install", {{"clientPath", world_->client().native()}});
    world_->save_template("fresh");

    // The same client with the earlier release installed and one component parked.
    world_->must(old_service_->url(), "prepare_install", {{"clientPath", world_->client().native()}});
    world_->must(old_service_->url(), "install_modpack", install_request(world_->client(), {"alpha", "beta", "delta"}));
    world_->must(old_service_->url(), "set_component_enabled",
                 {{"clientPath", world_->client().native()}, {"componentId", "beta"}, {"enabled", false}});
    world_->must(new_service_->url(), "prepare_install", {{"clientPath", world_->client().native()}});
    world_->save_template("earlier");
  }

  // The uninterrupted install from the case's template: the new state and the number
  // of calls it makes.
  long measure(CrashCase& c) {
    world_->load_template(c.template_name);
    c.old_state = world_->client_digests();
    fs::path log = dir_ / (c.name + "-calls.log");
    auto run = world_->host(new_service_->url(), {{"install_modpack", c.request}}, 0, log);
    EXPECT_EQ(run.child.exit_status, 0) << run.child.err;
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1];
    c.new_installation = run.answers[1]["value"];
    c.new_state = world_->client_digests();
    EXPECT_TRUE(world_->temporary_leftovers().empty());
    return test::logged_calls(log);
  }

  void expect_install_gives_new_state(const CrashCase& c, std::string_view when) {
    SCOPED_TRACE(when);
    // Planned again, as the page does once the manager has started (and settled what
    // the kill left): a mod the killed run already removed is no longer offered for
    // removal.
    world_->host(new_service_->url(), {{"get_installation", {{"clientPath", world_->client().native()}}}});
    Json request = c.request;
    Json& others = request["request"]["removeOthers"];
    Json still = Json::array();
    for (const auto& p : others) {
      if (fs::exists(fs::symlink_status(p.get<std::string>()))) still.push_back(p);
    }
    others = still;
    auto again = world_->host(new_service_->url(), {{"install_modpack", request}});
    ASSERT_EQ(again.answers[1]["ok"], true) << again.answers[1];
    EXPECT_EQ(installed_components(again.answers[1]["value"]), installed_components(c.new_installation));
    EXPECT_EQ(world_->client_digests(), c.new_state);
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>());
  }

  void crash_at_every_call(CrashCase c) {
    long total = measure(c);
    ASSERT_GT(total, 0);
    ASSERT_NE(c.old_state, c.new_state);
    std::vector<long> points = sample_points(total, test::crash_point_cap());
    std::size_t killed = 0;
    for (long n : points) {
      SCOPED_TRACE(fmt::format("{}: killed at call {} of {}", c.name, n, total));
      world_->load_template(c.template_name);
      std::set<std::string> earlier_snapshots =
          snapshot_ids(world_->must(new_service_->url(), "list_snapshots", {{"clientPath", world_->client().native()}}));
      auto crashed = world_->host(new_service_->url(), {{"install_modpack", c.request}}, n);
      if (crashed.killed()) ++killed;

      Digests after_kill = world_->client_digests();
      // Each file is its old or its new version: none partly written, none of neither state.
      EXPECT_EQ(test::torn_files(after_kill, {c.old_state, c.new_state}), std::vector<std::string>());

      // The automatic snapshot of this run, when it got as far as taking one, puts the
      // old state back; before it, nothing of the client has changed.
      std::set<std::string> now =
          snapshot_ids(world_->must(new_service_->url(), "list_snapshots", {{"clientPath", world_->client().native()}}));
      std::vector<std::string> taken;
      std::set_difference(now.begin(), now.end(), earlier_snapshots.begin(), earlier_snapshots.end(),
                          std::back_inserter(taken));
      ASSERT_LE(taken.size(), 1u);
      if (!taken.empty()) {
        world_->must(new_service_->url(), "restore_snapshot",
                     {{"clientPath", world_->client().native()}, {"id", taken.front()}});
      }
      EXPECT_EQ(without_temporary(world_->client_digests()), c.old_state);
      expect_install_gives_new_state(c, "after the restore");

      // The user may just as well install again at once, over what the kill left: killed
      // again at the same call, since a copy of what a kill left would not be it (the
      // record knows its entries by their inodes and times).
      world_->load_template(c.template_name);
      auto again = world_->host(new_service_->url(), {{"install_modpack", c.request}}, n);
      EXPECT_EQ(again.killed(), crashed.killed());
      expect_install_gives_new_state(c, "over the killed install");
      if (HasFailure()) break;
    }
    std::printf("%s: tried %zu of %ld kill points (%zu killed the host)\n", c.name.c_str(), points.size(), total,
                killed);
    // Every point lies within the calls the install makes, so each one is reached.
    EXPECT_EQ(killed, points.size());
  }
};

TEST_F(InstallCrash, FreshInstallRemovingAnotherAuthorsMod) {
  crash_at_every_call({.name = "install",
                       .template_name = "fresh",
                       .request = install_request(world_->client(), {"alpha", "beta"},
                                                  {world_->mods() / "other.author.wotmod"})});
}

TEST_F(InstallCrash, ReinstallOverAnEarlierInstallation) {
  crash_at_every_call({.name = "reinstall",
                       .template_name = "earlier",
                       .request = install_request(world_->client(), {"alpha", "beta"})});
}

}  // namespace
}  // namespace velkaro

// Two processes of ours on one client: a host paused (by the preloaded counter) in the
// middle of an install while a second host starts and tries its own changes, and while
// the uninstaller runs the uninstall-only mode. The second one never touches the first
// one's work in flight; its changes are answered busy, the uninstall reports the client
// as not cleaned, and the first install ends whole. And two processes on two clients
// that share the roaming copies: a profile saved by one while the other writes those
// copies is never written over.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "json/json_io.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;

Json client_args(const CrashWorld& w, Json more = Json::object()) {
  more["clientPath"] = w.client().native();
  return more;
}

Json install_args(const CrashWorld& w) {
  return {{"request", {{"clientPath", w.client().native()}, {"components", {"alpha", "beta", "delta"}}}}};
}

// Every file below the folder that is staged and not yet placed.
std::vector<std::string> staged_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().ends_with(".part")) out.push_back(it->path().native());
  }
  return out;
}

class TwoProcesses : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases({{.id = "alpha", .version = "1.1"}, {.id = "beta", .version = "1.1"}, {.id = "delta", .version = "1.0"}});
    CrashWorld& w = *world_;
    test::write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
    test::write_file(w.client() / "mods" / "configs" / "velkaro" / "config.json", R"({"volume": 1})");
    w.must(url(), "prepare_install", client_args(w));
    w.save_template("fresh");
    // Paused as it places its first staged package: every package is staged by then.
    pause_at_ = call_of("fresh", R"(renameat2 .*\.mtmod$)");
    ASSERT_GT(pause_at_, 0) << "the install places no package";
  }

  std::string url() const { return new_service_->url(); }

  // The first call of an install from the template that matches the pattern; what the
  // install leaves when nothing else runs is kept.
  long call_of(const std::string& start, const std::string& call) {
    world_->load_template(start);
    fs::path log = dir_ / "install-calls.log";
    fs::remove(log);
    auto counted = world_->host(url(), {{"install_modpack", install_args(*world_)}}, 0, log);
    EXPECT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
    installed_ = world_->client_digests();
    const std::regex wanted(call);
    auto lines = test::log_lines(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (std::regex_search(lines[i], wanted)) return static_cast<long>(i) + 1;
    }
    return 0;
  }

  // Runs `during` while an install in another host waits at its first placement, then
  // lets the install go on; its answer.
  Json install_paused_around(const std::function<void()>& during) {
    const long pause_at = pause_at_;
    world_->load_template("fresh");
    auto [reached, answer] = test::run_paused(
        pause_at, false, dir_ / "go",
        [&](const test::Fault& fault) {
          return world_->host(url(), {{"install_modpack", install_args(*world_)}}, fault).answers[1];
        },
        during);
    EXPECT_TRUE(reached) << "the install never reached call " << pause_at;
    return answer;
  }

  // The first install answered ok and left what it leaves alone.
  void expect_installed(const Json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(world_->client_digests(), installed_) << test::difference(world_->client_digests(), installed_);
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>());
  }

  Digests installed_;
  long pause_at_ = 0;
};

// A second host started and asked what the page asks first (its start-up clean-up runs
// meanwhile), then asked for changes of the same client, each of which would settle the
// client first and so take the first one's staged packages for a killed install's.
TEST_F(TwoProcesses, AChangeFromASecondHostIsAnsweredBusy) {
  Json answer = install_paused_around([&] {
    std::vector<std::string> staged = staged_files(world_->mods());
    EXPECT_FALSE(staged.empty()) << "nothing staged at the pause";
    auto started = world_->host(url(), {{"get_installation", client_args(*world_)}});
    EXPECT_EQ(started.answers[1]["ok"], true) << started.answers[1];
    const std::vector<std::pair<std::string, Json>> changes = {
        {"save_profile", client_args(*world_, {{"name", "mine"}})},
        {"create_snapshot", client_args(*world_)},
        {"install_modpack", install_args(*world_)},
    };
    for (const auto& change : changes) {
      auto second = world_->host(url(), {change});
      EXPECT_EQ(second.answers[1]["ok"], false) << change.first << ": " << second.answers[1];
      EXPECT_EQ(second.answers[1]["error"]["code"], "busy") << change.first << ": " << second.answers[1];
    }
    // The first one's staged packages are untouched by all of it.
    EXPECT_EQ(staged_files(world_->mods()), staged);
  });
  expect_installed(answer);
  // Nothing of the refused changes is left: no profile, no second snapshot.
  EXPECT_FALSE(fs::exists(world_->client() / "mods" / "configs" / "velkaro" / "profiles.json"));
}

TEST_F(TwoProcesses, TheUninstallOnlyModeKeepsAClientThatAnotherProcessHolds) {
#ifndef VELKARO_MANAGER_PATH
  GTEST_SKIP() << "the desktop program is not built here";
#else
  fs::path state;
  Json answer = install_paused_around([&] {
    state = world_->client_state();
    ASSERT_FALSE(state.empty());
    auto result = test::run_child(world_->uninstall_mods_options(VELKARO_MANAGER_PATH));
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("uninstall: " + state.native() + ": another operation is running"), std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::is_directory(state));
  });
  expect_installed(answer);
  EXPECT_TRUE(fs::exists(state / "manifest.ini"));
#endif
}

// Clients A and B with one roaming root, where the copies of profiles.json are shared.
class SharedRoamingCopies : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases({{.id = "alpha", .version = "1.1"}});
    for (const fs::path& client : {a(), b()}) {
      test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
      test::write_file(client / "mods" / "configs" / "velkaro" / "config.json", R"({"volume": 1})");
    }
  }

  std::string url() const { return new_service_->url(); }
  fs::path a() const { return world_->client(); }
  fs::path b() const { return world_->work() / "TankiB"; }

  static std::pair<std::string, Json> save(const fs::path& client, const std::string& name) {
    return {"save_profile", {{"clientPath", client.native()}, {"name", name}}};
  }

  // Saves the profile; an ok answer counts the name as saved.
  void saved(const CrashWorld::Run& run, const std::string& name) {
    ASSERT_TRUE(run.answers.contains(1)) << run.child.out << run.child.err;
    const Json& answer = run.answers.at(1);
    if (answer["ok"] == true) {
      saved_.insert(name);
      return;
    }
    // Busy while the other process holds the copies; full once twelve are stored.
    const Json code = answer["error"]["code"];
    EXPECT_TRUE(code == "busy" || code == "profile_limit") << name << ": " << answer;
  }

  // The client saves the profile while the other host waits inside its write of the
  // roaming profiles.json, then that host goes on.
  void save_while_paused(const fs::path& paused, const std::string& paused_name, const fs::path& other,
                         const std::string& other_name) {
    world_->save_template("before-pause");
    const fs::path log = dir_ / "save-calls.log";
    fs::remove(log);
    (void)world_->host(url(), {save(paused, paused_name)}, 0, log);
    const std::regex roaming_write(R"(^\d+ rename\S* .*/roaming/profiles\.json$)");
    long at = 0;
    auto lines = test::log_lines(log);
    for (std::size_t i = 0; i < lines.size() && at == 0; ++i) {
      if (std::regex_search(lines[i], roaming_write)) at = static_cast<long>(i) + 1;
    }
    ASSERT_GT(at, 0) << "the save writes no roaming copy";
    world_->load_template("before-pause");

    const fs::path go = dir_ / "go";
    const fs::path reached(go.native() + ".reached");
    fs::remove(go);
    fs::remove(reached);
    CrashWorld::Run first;
    std::thread host([&] {
      first = world_->host(url(), {save(paused, paused_name)}, test::Fault{.at = at, .action = "pause", .pause = go});
    });
    for (int i = 0; i < 3000 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(reached)) << "the save never reached call " << at;
    saved(world_->host(url(), {save(other, other_name)}), other_name);
    test::write_file(go, "");
    host.join();
    saved(first, paused_name);
  }

  std::set<std::string> listed(const fs::path& client) const {
    Json list = world_->must(url(), "list_profiles", {{"clientPath", client.native()}});
    std::set<std::string> names;
    for (const auto& p : list["profiles"]) names.insert(p["name"].get<std::string>());
    return names;
  }

  std::set<std::string> saved_;
};

// Each client saves eight profiles, one after the other's; twice one save waits inside
// its roaming write while the other client saves.
TEST_F(SharedRoamingCopies, EveryProfileAnsweredAsSavedIsListed) {
  for (int round = 0; round < 8; ++round) {
    const std::string on_a = fmt::format("a{}", round);
    const std::string on_b = fmt::format("b{}", round);
    if (round == 2) {
      save_while_paused(a(), on_a, b(), on_b);
    } else if (round == 5) {
      save_while_paused(b(), on_b, a(), on_a);
    } else {
      saved(world_->host(url(), {save(a(), on_a)}), on_a);
      saved(world_->host(url(), {save(b(), on_b)}), on_b);
    }
  }
  EXPECT_FALSE(saved_.empty());
  for (const fs::path& client : {a(), b()}) {
    std::set<std::string> names = listed(client);
    for (const auto& name : saved_) EXPECT_TRUE(names.contains(name)) << name << " is not listed on " << client;
  }
}

}  // namespace
}  // namespace velkaro

// The background check's passes with an injected monotonic clock, and its idle thread.
#include <gtest/gtest.h>

#include "state/client_change.h"

#include <atomic>

#include "clients/client_state.h"
#include "clients/running_game.h"
#include "deploy/manifest.h"
#include "fixtures/client_world.h"
#include "fixtures/process_fixture.h"
#include "updates/background_loop.h"
#include "updates/update_check.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeClock : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point at{};
  std::chrono::steady_clock::time_point now() const override { return at; }
};

using test::FixedProcesses;

struct BackgroundLoop : test::ClientWorld {
  FakeClock clock;
  std::shared_ptr<FixedProcesses> processes = std::make_shared<FixedProcesses>();
  fs::path client = make("Tanki", {.version = "v.1.36.0.0 #1"});
  int checks = 0;
  // What the release service says for every game version.
  Result<LatestRelease> answer = LatestRelease{"", ReleaseStatus::Waiting, std::nullopt};
  BackgroundCheckLoop loop{manager, [this] { full_check(); }, clock};

  void SetUp() override {
    set_process_source(processes);
    record(client, "1.36.0.0");
    use_clients({client}, client);
  }
  void TearDown() override { set_process_source(nullptr); }

  void full_check() {
    ++checks;
    CheckServices s;
    s.fetch_release = [this](std::string_view) { return answer; };
    s.game_running = [this](const fs::path& path) { return is_game_running_in(path, *processes); };
    s.migrate = [](ClientChange&, const InstallManifest&) -> Status { return {}; };
    s.update = [](ClientChange&, Release) -> Status { return {}; };
    run_update_check(manager, s);
  }
  void record(const fs::path& folder, const std::string& version) {
    InstallManifest m;
    m.client = folder;
    m.version = version;
    m.modpack = "2.0.0";
    m.mods = folder / "mods" / version;
    ASSERT_TRUE(write_manifest(client_state_dir(manager.state_root, folder), m));
    // A package behind the manifest, where the manifest says they lie.
    test::write_file(m.mods / "velkaro.core_1.0.mtmod", "core");
  }
  // A pass this long after the start; true when it ran a full check.
  bool pass_at(std::chrono::seconds since_start) {
    clock.at = std::chrono::steady_clock::time_point{} + since_start;
    return loop.run_pass();
  }
  PatchKind current_kind() { return current_report(manager).status.kind; }
};

TEST_F(BackgroundLoop, RunsAtStartThenAtTheCurrentInterval) {
  EXPECT_TRUE(pass_at(0s));
  EXPECT_EQ(current_kind(), PatchKind::UpToDate);
  EXPECT_FALSE(pass_at(60s));
  EXPECT_FALSE(pass_at(29min + 59s));
  EXPECT_TRUE(pass_at(30min));
  manager.settings.value.check_interval_minutes = 15;
  EXPECT_FALSE(pass_at(44min + 59s));
  EXPECT_TRUE(pass_at(45min));
  EXPECT_EQ(checks, 3);
}

TEST_F(BackgroundLoop, AGameUpdateTriggersOnceUntilTheStatusIsQuiet) {
  ASSERT_TRUE(pass_at(0s));
  EXPECT_FALSE(pass_at(60s));
  // The game updates itself: the next pass checks early and finds no release yet.
  test::write_client_folder(client, {.version = "v.1.37.0.0 #1"});
  EXPECT_TRUE(pass_at(120s));
  EXPECT_EQ(current_kind(), PatchKind::Waiting);
  EXPECT_FALSE(pass_at(180s));
  EXPECT_FALSE(pass_at(120s + 29min));
  // The early check restarted the interval.
  EXPECT_TRUE(pass_at(120s + 30min));
}

TEST_F(BackgroundLoop, ADeferredUpdateRunsOnceTheGameHasExited) {
  record(client, "1.35.0.0");
  Release newer;
  newer.version = "2.1.0";
  answer = LatestRelease{"1.36.0.0", ReleaseStatus::Compatible, newer};
  processes->paths = {client / "Tanki.exe"};
  ASSERT_TRUE(pass_at(0s));
  EXPECT_EQ(current_kind(), PatchKind::Deferred);
  EXPECT_FALSE(pass_at(60s));
  processes->paths.clear();
  EXPECT_TRUE(pass_at(120s));
  EXPECT_EQ(current_kind(), PatchKind::Updated);
}

TEST_F(BackgroundLoop, OtherClientsTriggerOnlyWhenTheCheckWouldLookAtThem) {
  ASSERT_TRUE(pass_at(0s));
  // Moved, but without a manifest or unsupported: the check skips them, so does the scan.
  fs::path bare = make("Bare", {.version = "v.1.36.0.0 #1"});
  fs::path old = make("Old", {.version = "v.1.20.0.0 #1"});
  record(old, "1.19.0.0");
  use_clients({client, bare, old}, client);
  EXPECT_FALSE(pass_at(60s));
  // A moved client that no report covered yet.
  fs::path other = make("Other", {.version = "v.1.36.0.0 #1"});
  record(other, "1.35.0.0");
  use_clients({client, bare, old, other}, client);
  EXPECT_TRUE(pass_at(120s));
  EXPECT_FALSE(pass_at(180s));  // now waiting: quiet
}

TEST_F(BackgroundLoop, TheIdleThreadSleepsAndStopsAtOnce) {
  std::atomic<int> runs{0};
  SteadyClock steady;
  BackgroundCheckLoop idle(manager, [&] { ++runs; }, steady);
  idle.start();
  while (runs == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  auto before = idle.thread_cpu_time();
  std::this_thread::sleep_for(1500ms);
  auto used = idle.thread_cpu_time() - before;
  EXPECT_LT(used, 10ms) << used.count() << " ns";
  EXPECT_EQ(runs, 1);
  auto stopping = std::chrono::steady_clock::now();
  idle.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(idle.thread_cpu_time(), 0ns);
}

}  // namespace
}  // namespace velkaro

// A second fault while settling the first: an update killed part way, then the next
// command's settling of its record killed, or failed with EIO or ENOSPC, at each of its
// own file calls, then one more command. That one answers ok and leaves the client
// whole, as before the update or as after it, every other author's file as it was and
// no working name anywhere.
//
// VELKARO_CRASH_POINTS=N caps the settling calls tried for each kill of the update
// (default 12), "all" tries every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::Fault;
using test::LoggedCall;
using test::changes_names;

class FaultySettling : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    world_->save_template("earlier");
  }

  Json client_args() const { return {{"clientPath", world_->client().native()}}; }
  const std::string& url() const { return new_service_->url(); }

  Digests others() const { return test::others_files(*world_); }

  // The client as the settling command leaves it, saved_at stamps aside.
  Digests settled() const {
    auto run = world_->host(url(), {{"create_snapshot", client_args()}});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1] << run.child.err.substr(0, 400);
    return test::without_temporary(test::client_state(*world_));
  }
};

TEST_F(FaultySettling, AFaultInTheSettlingOfAKilledUpdateIsSettledByTheNextCommand) {
  CrashWorld& w = *world_;
  w.load_template("earlier");
  const Digests before = settled();
  const Digests others_before = others();
  w.load_template("earlier");
  const fs::path update_log = dir_ / "update.log";
  auto clean = w.host(url(), {{"update_modpack", client_args()}}, Fault{.log = update_log});
  ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
  const Digests after = settled();
  ASSERT_NE(before, after);

  // Kills spread over the update's changes of names, before its commit point and after.
  std::vector<long> changes;
  for (const auto& c : test::read_calls(update_log)) {
    if (changes_names(c) && (c.path.starts_with(w.client().native()) || c.path.starts_with(w.state_root().native()))) {
      changes.push_back(c.n);
    }
  }
  ASSERT_GT(changes.size(), 8u);
  const std::size_t cap = test::crash_point_cap(12);
  std::size_t tried = 0, faulty = 0;
  for (std::size_t k : {changes.size() / 4, changes.size() / 2, changes.size() * 3 / 4, changes.size() - 2}) {
    const long kill_at = changes[k];
    w.load_template("earlier");
    // Killed anew for each settling: a copy of a killed state would lose the identities
    // its record holds. Threads may order the calls of two runs differently, so a run
    // may end before the call to kill at: then there is nothing to settle.
    auto kill_update = [&] {
      w.load_template("earlier");
      return w.host(url(), {{"update_modpack", client_args()}}, kill_at).killed();
    };
    if (!kill_update()) continue;

    // The settling, counted, then faulted at each of its calls in turn.
    const fs::path settle_log = dir_ / "settle.log";
    fs::remove(settle_log);
    auto counted = w.host(url(), {{"create_snapshot", client_args()}}, Fault{.reads = true, .log = settle_log});
    ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
    const long total = test::logged_calls(settle_log);
    const auto settle_calls = test::read_calls(settle_log);
    auto call_at = [&](long n) {
      for (const auto& c : settle_calls) {
        if (c.n == n) return c.call + " " + c.path;
      }
      return std::string("(not logged)");
    };
    for (long n : test::sample_points(total, cap)) {
      for (const char* action : {"kill", "EIO", "ENOSPC"}) {
        ++tried;
        if (!kill_update()) continue;
        auto faulted = w.host(url(), {{"create_snapshot", client_args()}}, Fault{.at = n, .action = action, .reads = true});
        std::vector<std::string> problems;
        if (faulted.child.timed_out) problems.push_back("the settling waited");
        if (!faulted.killed() && !faulted.answers.contains(1)) {
          problems.push_back(fmt::format("no answer, exit {}: {}", faulted.child.exit_status, faulted.child.err.substr(0, 300)));
        }
        auto next = w.host(url(), {{"create_snapshot", client_args()}});
        if (next.answers[1]["ok"] != true) {
          problems.push_back(fmt::format("the next command failed, exit {}: {} {}", next.child.exit_status, next.answers[1].dump(),
                                         next.child.err.substr(0, 300)));
        }
        Digests now = test::without_temporary(test::client_state(w));
        if (now != before && now != after) {
          problems.push_back("neither before the update: " + test::difference(now, before));
          problems.push_back("nor after it: " + test::difference(now, after));
        }
        if (others() != others_before) problems.push_back("other authors' files changed: " + test::difference(others(), others_before));
        auto left = w.temporary_leftovers();
        if (!left.empty()) problems.push_back(fmt::format("working names left: {}", fmt::join(left, ", ")));
        if (problems.empty()) continue;
        ++faulty;
        ADD_FAILURE() << fmt::format("update killed at call {}, its settling {} at call {} of {} ({}):\n  {}", kill_at, action, n,
                                     total, call_at(n), fmt::join(problems, "\n  "));
      }
    }
  }
  std::printf("faults in the settling: %zu tried, %zu faulty\n", tried, faulty);
}

}  // namespace
}  // namespace velkaro

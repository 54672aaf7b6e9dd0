// An update and a reinstall fail with EIO at a call after their packages are placed (the
// write of manifest.ini), and then again at a call of the undo that follows. The undo
// cannot put the client back, so the answer is rollback_failed; the snapshot the command
// took puts it back then, and where it cannot, the next command settles the client.
// Either way no file of the user's or of another author is lost.
//
// VELKARO_CRASH_POINTS=N caps the undo's calls tried per command ("all" tries every one);
// by default 12, spread evenly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::Fault;
using test::LoggedCall;
using test::client_state;
using test::difference;
using test::without_temporary;

// The files of the user's and of other authors: everything but the mod pack's packages,
// its settings and the parked folder.
Digests users_files(const Digests& state) {
  Digests out;
  for (const auto& [path, digest] : state) {
    const std::string name = fs::path(path).filename().native();
    if (path.starts_with("disabled/") || path.starts_with("client/mods/configs/velkaro/")) continue;
    if (name.starts_with("velkaro.")) continue;
    out.emplace(path, digest);
  }
  return out;
}

bool in_folder(const LoggedCall& call, const fs::path& folder) {
  return fs::path(call.path).parent_path() == folder;
}

class FailedUndo : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    // The new release's catalog cached.
    const CrashWorld& w = *world_;
    Json client = w.client().native();
    w.must(new_service_->url(), "prepare_install", {{"clientPath", client}});
    w.save_template("earlier");
  }

  const std::string& url() const { return new_service_->url(); }

  Json installation() const {
    auto run = world_->host(url(), {{"get_installation", {{"clientPath", world_->client().native()}}}});
    Json view = run.answers[1];
    view.erase("id");
    return view;
  }

  void undo_fails_too(const std::string& cmd, const Json& args) {
    CrashWorld& w = *world_;
    w.load_template("earlier");
    const Digests before = client_state(w);
    const Json view_before = installation();
    w.load_template("earlier");

    // The clean run: where the packages are placed and manifest.ini is written after.
    const fs::path clean_log = dir_ / (cmd + "-clean.log");
    auto clean = w.host(url(), {{cmd, args}}, Fault{.log = clean_log});
    ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
    const Digests after = client_state(w);
    auto calls = test::read_calls(clean_log);
    const fs::path state = w.client_state();
    long placed = test::first_call(calls, [&](const LoggedCall& c) {
      return c.call.starts_with("rename") && in_folder(c, w.mods()) && c.path.ends_with(".mtmod");
    });
    long manifest = test::first_call(calls, [&](const LoggedCall& c) {
      return c.n > placed && c.call.starts_with("rename") && in_folder(c, state) &&
             fs::path(c.path).filename() == "manifest.ini";
    });
    ASSERT_GT(placed, 0);
    ASSERT_GT(manifest, placed);

    // The first error alone: the undo puts the client back and the error is answered.
    w.load_template("earlier");
    const fs::path undo_log = dir_ / (cmd + "-undo.log");
    auto undone = w.host(url(), {{cmd, args}}, Fault{.at = manifest, .action = "EIO", .log = undo_log});
    ASSERT_EQ(undone.answers[1]["ok"], false) << undone.answers[1];
    EXPECT_EQ(undone.answers[1]["error"]["code"], "io") << undone.answers[1];
    EXPECT_EQ(without_temporary(client_state(w)), before) << difference(without_temporary(client_state(w)), before);
    // The undo's own calls that take a step back: renames and removals in the client and
    // the state folder (the failed write's removal of its temporary file is none of them).
    std::vector<long> undo_calls;
    for (const auto& c : test::read_calls(undo_log)) {
      if (c.n <= manifest || c.path.ends_with("manager.log") || c.path.ends_with(".vrk-tmp")) continue;
      if (c.call.starts_with("rename") || c.call.starts_with("unlink") || c.call.starts_with("rmdir")) {
        undo_calls.push_back(c.n);
      }
    }
    ASSERT_FALSE(undo_calls.empty());
    std::vector<long> chosen;
    for (long i : test::sample_points(static_cast<long>(undo_calls.size()), test::crash_point_cap(12))) {
      chosen.push_back(undo_calls[i - 1]);
    }
    std::printf("%s: %zu of %zu calls of the undo\n", cmd.c_str(), chosen.size(), undo_calls.size());

    for (long second : chosen) {
      w.load_template("earlier");
      const fs::path log = dir_ / "point.log";
      fs::remove(log);
      auto run = w.host(url(), {{cmd, args}}, Fault{.at = manifest, .action = "EIO", .log = log, .also_fail = second});
      std::string at = "(not reached)";
      for (const auto& c : test::read_calls(log)) {
        if (c.n == second) at = fmt::format("{} {} {}", c.call, c.path, c.mark);
      }
      SCOPED_TRACE(fmt::format("{}: EIO at call {} and at call {} ({})", cmd, manifest, second, at));
      EXPECT_TRUE(at.ends_with(" EIO"));
      ASSERT_TRUE(run.answers.contains(1)) << run.child.err;
      EXPECT_EQ(run.answers[1]["ok"], false) << run.answers[1];
      EXPECT_EQ(run.answers[1]["error"]["code"], "rollback_failed") << run.answers[1];
      const Digests rolled_back = client_state(w);
      EXPECT_EQ(users_files(rolled_back), users_files(before)) << difference(users_files(rolled_back), users_files(before));
      // The snapshot gives the client back as it was, the installation with it.
      EXPECT_EQ(without_temporary(rolled_back), before) << difference(without_temporary(rolled_back), before);
      EXPECT_EQ(installation(), view_before);

      // The next command settles what is left and does the work.
      auto again = w.host(url(), {{cmd, args}});
      EXPECT_EQ(again.answers[1]["ok"], true) << again.answers[1];
      EXPECT_EQ(client_state(w), after) << difference(client_state(w), after);
      EXPECT_EQ(w.temporary_leftovers(), std::vector<std::string>());
    }
  }
};

// The undo takes the update back whole, but a listing of the state folder for what earlier
// changes left fails: that listing waits for the next settling, and the answer is the
// update's own error, not a failed rollback (which would restore the snapshot on top).
TEST_F(FailedUndo, AnUndoneUpdateWhoseLeftoversCannotBeListedAnswersItsOwnError) {
  CrashWorld& w = *world_;
  const Json args = {{"clientPath", w.client().native()}};
  w.load_template("earlier");
  const Digests before = client_state(w);
  const fs::path clean_log = dir_ / "clean.log";
  auto clean = w.host(url(), {{"update_modpack", args}}, Fault{.reads = true, .log = clean_log});
  ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
  const fs::path state = w.client_state();
  auto calls = test::read_calls(clean_log);
  long manifest = test::first_call(calls, [&](const LoggedCall& c) {
    return c.call.starts_with("rename") && in_folder(c, state) && fs::path(c.path).filename() == "manifest.ini";
  });
  ASSERT_GT(manifest, 0);
  // The undo's listings of the state folder, from a run with the first error alone: the
  // first read of each.
  w.load_template("earlier");
  const fs::path undo_log = dir_ / "undo.log";
  auto undone = w.host(url(), {{"update_modpack", args}}, Fault{.at = manifest, .action = "EIO", .reads = true, .log = undo_log});
  ASSERT_EQ(undone.answers[1]["error"]["code"], "io") << undone.answers[1];
  std::vector<long> listings;
  std::string previous;
  for (const auto& c : test::read_calls(undo_log)) {
    const std::string call = c.call + " " + c.path;
    if (c.n > manifest && c.call == "readdir" && fs::path(c.path) == state && call != previous) listings.push_back(c.n);
    previous = call;
  }
  ASSERT_FALSE(listings.empty());
  for (long second : listings) {
    SCOPED_TRACE(fmt::format("EIO at call {} and at the listing {}", manifest, second));
    w.load_template("earlier");
    auto run = w.host(url(), {{"update_modpack", args}},
                      Fault{.at = manifest, .action = "EIO", .reads = true, .log = dir_ / "point.log", .also_fail = second});
    ASSERT_TRUE(run.answers.contains(1)) << run.child.err;
    EXPECT_EQ(run.answers[1]["error"]["code"], "io") << run.answers[1];
    EXPECT_EQ(without_temporary(client_state(w)), before) << difference(without_temporary(client_state(w)), before);
    auto again = w.host(url(), {{"update_modpack", args}});
    EXPECT_EQ(again.answers[1]["ok"], true) << again.answers[1];
    EXPECT_EQ(w.temporary_leftovers(), std::vector<std::string>());
  }
}

TEST_F(FailedUndo, UpdateAnswersRollbackFailedAndTheSnapshotPutsTheClientBack) {
  undo_fails_too("update_modpack", {{"clientPath", world_->client().native()}});
}

TEST_F(FailedUndo, ReinstallAnswersRollbackFailedAndTheSnapshotPutsTheClientBack) {
  undo_fails_too("install_modpack", install_call_args(*world_, {"alpha", "beta"}));
}

}  // namespace
}  // namespace velkaro

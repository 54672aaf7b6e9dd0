// Removals that meet a failed folder listing (readdir answering EIO through the preloaded
// call counter) after they changed the client: the removal of reviewed mods of an
// install and an uninstall that restores the snapshot. Each listing
// from the first change on is failed in its own run (for the install each of its
// removals of a reviewed entry too); the command then either answers ok
// with its whole work done, or answers the error with every user file as it was (and,
// for the install, its packages in one version). An uninstall that restores the snapshot
// after an update also gives back the mod that only the install's snapshot holds, and
// restore_missing answers the error of a backups folder it cannot list.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::Fault;
using test::LoggedCall;
using test::difference;
using test::read_calls;

constexpr const char* kGame = test::kCrashGame;

bool is_change(const LoggedCall& c) {
  static const std::set<std::string> changes = {
      "write",   "pwrite",   "pwrite64",  "writev",    "pwritev", "rename",          "renameat",
      "renameat2", "unlink", "unlinkat",  "rmdir",     "remove",  "mkdir",           "mkdirat",
      "link",    "linkat",   "symlink",   "symlinkat", "sendfile", "copy_file_range", "ioctl_ficlone",
      "ftruncate", "fallocate"};
  return changes.contains(c.call);
}

bool is_listing(const LoggedCall& c) { return c.call.starts_with("readdir") || c.call == "getdents64"; }

long logged_calls_max(const fs::path& log) {
  long n = 0;
  for (const auto& c : read_calls(log)) n = std::max(n, c.n);
  return n;
}

bool below(const std::string& path, const fs::path& folder) { return path.starts_with(folder.native() + "/"); }

// The first readdir of each listing whose call number lies in [from, to].
std::vector<long> listings_between(const std::vector<LoggedCall>& calls, long from, long to) {
  std::vector<long> out;
  const LoggedCall* previous = nullptr;
  for (const auto& c : calls) {
    bool continues = previous != nullptr && is_listing(*previous) && previous->path == c.path;
    if (is_listing(c) && !continues && c.n >= from && c.n <= to) out.push_back(c.n);
    previous = &c;
  }
  return out;
}

Json install_args(const CrashWorld& w, const std::vector<std::string>& components, const std::vector<fs::path>& others) {
  Json remove = Json::array();
  for (const auto& p : others) remove.push_back(p.native());
  return {{"request",
           {{"clientPath", w.client().native()}, {"components", components}, {"removeOthers", remove},
            {"takeSnapshot", true}}}};
}

Json uninstall_args(const CrashWorld& w) {
  return {{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", true}, {"removeConfig", false}}}};
}

class RemovalFaults : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases(release_adding_gamma());
    const CrashWorld& w = *world_;
    const Json client = w.client().native();
    test::write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
    // Another author's folder mod with folders inside, and a file mod.
    test::write_file(oldmod() / "gui" / "a.txt", "first gui file");
    test::write_file(oldmod() / "gui" / "b.txt", "second gui file");
    test::write_file(oldmod() / "gui" / "deep" / "c.txt", "a deeper file");
    test::write_file(oldmod() / "scripts" / "d.py", "print('oldmod')\n");
    test::write_file(w.mods() / "other.author.wotmod", "someone else's mod");
    oldmod_tree_ = test::tree_digests(oldmod());
    w.must(old_service_->url(), "prepare_install", {{"clientPath", client}});
    w.save_template("fresh");

    // Installed removing both, then updated: the update's snapshot holds neither.
    w.must(old_service_->url(), "install_modpack", install_args(w, {"alpha", "beta", "delta"}, removed_paths()));
    w.save_template("installed");
    w.must(new_service_->url(), "prepare_install", {{"clientPath", client}});
    w.must(new_service_->url(), "update_modpack", {{"clientPath", client}});
    w.save_template("updated");
  }

  fs::path oldmod() const { return world_->client() / "res_mods" / kGame / "oldmod"; }
  std::vector<fs::path> removed_paths() const { return {oldmod(), world_->mods() / "other.author.wotmod"}; }

  // The file of the mods folder whose name holds the text.
  fs::path package(const std::string& part) const {
    for (const auto& name : test::entry_names(world_->mods())) {
      if (name.find(part) != std::string::npos) return world_->mods() / name;
    }
    return {};
  }

  // A clean run counted (reads too), then one run per listing in the window that it
  // picks from the clean run's calls, each judged against the states before and after.
  using Window = std::function<std::pair<long, long>(const std::vector<LoggedCall>&)>;
  using Judge = std::function<std::string(const Json& answer, const Digests& now, const Digests& before,
                                          const Digests& after)>;
  // `also` picks further calls of the window to fail.
  void sweep(const std::string& name, const std::string& template_name, const std::string& cmd, const Json& args,
             const std::string& url, const Window& window, const Judge& judge,
             const std::function<bool(const LoggedCall&)>& also = nullptr) {
    SCOPED_TRACE(name);
    world_->load_template(template_name);
    const Digests before = world_->client_digests();
    const fs::path log = dir_ / (name + ".log");
    fs::remove(log);
    auto clean = world_->host(url, {{cmd, args}}, Fault{.reads = true, .log = log});
    ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
    const Digests after = world_->client_digests();
    ASSERT_NE(before, after);
    const auto calls = read_calls(log);
    auto [from, to] = window(calls);
    ASSERT_GT(from, 0) << "no change in the clean run";
    auto points = listings_between(calls, from, to);
    ASSERT_FALSE(points.empty()) << "no listing after the first change";
    if (also) {
      for (const auto& c : calls) {
        if (c.n >= from && c.n <= to && also(c)) points.push_back(c.n);
      }
    }
    for (long at : points) {
      world_->load_template(template_name);
      auto run = world_->host(url, {{cmd, args}}, Fault{.at = at, .action = "EIO", .reads = true});
      ASSERT_TRUE(run.answers.contains(1)) << "no answer at call " << at << ": " << run.child.err.substr(0, 300);
      const Json& answer = run.answers[1];
      const Digests now = world_->client_digests();
      std::string problem;
      if (answer["ok"] == true) {
        // Past its commit point a change stands; what it set aside may wait for the next
        // settling under working names.
        if (test::without_temporary(now) != after) {
          problem = "answered ok with the work not done: " + difference(test::without_temporary(now), after);
        }
        world_->host(url, {{"create_snapshot", {{"clientPath", world_->client().native()}}}});
        if (world_->client_digests() != after) problem += "; the next command leaves " + difference(world_->client_digests(), after);
      } else {
        if (answer["error"]["code"] != "io") problem = "answered " + answer.dump() + "; ";
        problem += judge(answer, now, before, after);
      }
      EXPECT_TRUE(problem.empty()) << "listing at call " << at << " failed: " << problem;
    }
  }

  // The first change below one of the folders.
  static long first_change(const std::vector<LoggedCall>& calls, const std::vector<fs::path>& folders) {
    return test::first_call(calls, [&](const LoggedCall& c) {
      return is_change(c) && std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return below(c.path, f); });
    });
  }

  Digests oldmod_tree_;
};

std::string as_it_was(const Json&, const Digests& now, const Digests& before, const Digests&) {
  return now == before ? std::string() : "the client changed: " + difference(now, before);
}

TEST_F(RemovalFaults, AnInstallRemovingReviewedModsNeverLeavesOneHalfRemoved) {
  const CrashWorld& w = *world_;
  const auto reviewed = removed_paths();
  // From the commit's first change in the client to the last removal of a reviewed entry.
  // Set aside under a working name first, the entry goes once the change is through.
  auto removes_reviewed = [&](const LoggedCall& c) {
    bool gone = c.call.starts_with("unlink") || c.call == "rmdir" || c.call == "remove";
    return gone && std::any_of(reviewed.begin(), reviewed.end(), [&](const fs::path& p) {
             return c.path.starts_with(p.native());
           });
  };
  Window window = [&](const std::vector<LoggedCall>& calls) {
    long to = 0;
    for (const auto& c : calls) {
      if (removes_reviewed(c)) to = c.n;
    }
    return std::pair{first_change(calls, {w.client()}), to};
  };
  // The user's files all there as they were; the packages those of the clean run.
  Judge judge = [](const Json&, const Digests& now, const Digests& before, const Digests& after) {
    std::vector<std::string> wrong;
    for (const auto& [path, digest] : before) {
      auto it = now.find(path);
      if (it == now.end() || it->second != digest) wrong.push_back("lost or changed " + path);
    }
    for (const auto& [path, digest] : now) {
      if (before.contains(path)) continue;
      auto it = after.find(path);
      if (it == after.end() || it->second != digest) wrong.push_back("foreign " + path);
    }
    return fmt::format("{}", fmt::join(wrong, ", "));
  };
  sweep("install", "fresh", "install_modpack", install_args(w, {"alpha", "beta", "delta"}, reviewed),
        old_service_->url(), window, judge, removes_reviewed);
}

TEST_F(RemovalFaults, AnUninstallRestoringTheSnapshotFailsWithTheClientAsItWasOrFinishes) {
  const CrashWorld& w = *world_;
  const fs::path state = (world_->load_template("updated"), w.client_state());
  Window window = [&](const std::vector<LoggedCall>& calls) {
    return std::pair{first_change(calls, {w.client(), state}), calls.empty() ? 0L : calls.back().n};
  };
  sweep("uninstall", "updated", "uninstall_modpack", uninstall_args(w), new_service_->url(), window, as_it_was);
}

// A backups folder that cannot be listed is no client without snapshots.
TEST_F(RemovalFaults, RestoreMissingAnswersTheErrorOfTheBackupsListing) {
  const CrashWorld& w = *world_;
  world_->load_template("installed");
  w.must(old_service_->url(), "create_snapshot", {{"clientPath", w.client().native()}});
  fs::path alpha = package("alpha");
  ASSERT_FALSE(alpha.empty());
  fs::remove(alpha);
  w.save_template("damaged");
  const Json args = {{"clientPath", w.client().native()}};
  world_->load_template("damaged");
  const fs::path backups = w.client_state() / "backups";
  const Digests before = w.client_digests();
  const fs::path log = dir_ / "backups.log";
  w.host(old_service_->url(), {{"restore_missing", args}}, Fault{.reads = true, .log = log});
  const Digests after = w.client_digests();
  // Each listing of the backups folder failed in turn: the report's search may pass over
  // what it cannot list, the restore's may not.
  std::size_t failed = 0;
  for (long at : listings_between(read_calls(log), 1, logged_calls_max(log))) {
    auto c = read_calls(log);
    auto call = std::find_if(c.begin(), c.end(), [at](const LoggedCall& l) { return l.n == at; });
    if (call == c.end() || call->path != backups.native()) continue;
    world_->load_template("damaged");
    auto run = w.host(old_service_->url(), {{"restore_missing", args}}, Fault{.at = at, .action = "EIO", .reads = true});
    const Json& answer = run.answers[1];
    if (answer["ok"] == true) {
      EXPECT_EQ(w.client_digests(), after) << "listing at call " << at;
      continue;
    }
    ++failed;
    EXPECT_EQ(answer["error"]["code"], "io") << "listing at call " << at << ": " << answer;
    EXPECT_EQ(w.client_digests(), before) << "listing at call " << at;
  }
  EXPECT_GT(failed, 0u);
}

// The update's snapshot, restored by the uninstall, holds neither removed mod: the
// install's snapshot does, and it goes with the client state folder.
TEST_F(RemovalFaults, AnUninstallAfterAnUpdateGivesBackWhatTheInstallRemoved) {
  const CrashWorld& w = *world_;
  world_->load_template("updated");
  ASSERT_FALSE(fs::exists(oldmod()));
  auto run = w.host(new_service_->url(), {{"uninstall_modpack", uninstall_args(w)}});
  ASSERT_EQ(run.answers[1]["ok"], true) << run.answers[1];
  EXPECT_EQ(test::tree_digests(oldmod()), oldmod_tree_);
  EXPECT_EQ(test::read_file(w.mods() / "other.author.wotmod"), "someone else's mod");
  EXPECT_TRUE(w.client_state().empty());

  // What the user put there since stays as it is: only what is missing comes back.
  world_->load_template("updated");
  test::write_file(oldmod() / "gui" / "a.txt", "the user's new file");
  run = w.host(new_service_->url(), {{"uninstall_modpack", uninstall_args(w)}});
  ASSERT_EQ(run.answers[1]["ok"], true) << run.answers[1];
  EXPECT_EQ(test::read_file(oldmod() / "gui" / "a.txt"), "the user's new file");
  EXPECT_EQ(test::read_file(oldmod() / "gui" / "deep" / "c.txt"), "a deeper file");
  EXPECT_EQ(test::read_file(oldmod() / "scripts" / "d.py"), "print('oldmod')\n");
}

}  // namespace
}  // namespace velkaro

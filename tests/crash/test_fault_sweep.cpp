// Every command that changes a client, killed (SIGKILL), failed with EIO (reads and
// listings counted too) and run into a full disk (ENOSPC) at sampled file calls of a
// small world, through the preloaded call counter. After each run:
//   - every file of the client is one of the versions the command may leave (as before,
//     as after a clean run, or a step between that the command passes through);
//   - an answer of ok means the work was done; after an error a restore has left the
//     client as it was, and so has an update: nothing after its commit point fails it;
//   - the client's snapshots are kept unless everything they hold is back;
//   - the next call settles the client: no temporary names anywhere, and the state a
//     clean run ends in.
// Install and reinstall are killed in test_install_crash; here they meet the errors.
//
// VELKARO_CRASH_POINTS=N caps the points tried per command and action (default 10), "all"
// tries every one; VELKARO_CRASH_SEED fixes the sample (each case prints the seed it used).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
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
using test::client_state;
using test::Fault;
using test::difference;
using test::log_lines;
using test::without_temporary;
using Requests = std::vector<std::pair<std::string, Json>>;

constexpr const char* kGame = test::kCrashGame;
constexpr const char* kMovedVersion = "v.1.37.0.1 #1";

std::uint64_t sweep_seed() {
  if (const char* text = std::getenv("VELKARO_CRASH_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// Up to `cap` of 1..total drawn at random (0: all of them), in ascending order.
std::vector<long> random_points(long total, std::size_t cap, std::uint64_t seed) {
  std::vector<long> all;
  for (long n = 1; n <= total; ++n) all.push_back(n);
  if (cap == 0 || all.size() <= cap) return all;
  std::mt19937_64 gen(seed);
  std::shuffle(all.begin(), all.end(), gen);
  all.resize(cap);
  std::sort(all.begin(), all.end());
  return all;
}

// The snapshot folders of the client state folder, each with the digests of its tree.
std::map<std::string, Digests> snapshot_trees(const CrashWorld& world) {
  std::map<std::string, Digests> out;
  fs::path state = world.client_state();
  if (state.empty()) return out;
  for (auto& [path, digest] : test::tree_digests(state / "backups")) {
    auto slash = path.find('/');
    std::string id = path.substr(0, slash);
    out[id][slash == std::string::npos ? "" : path.substr(slash + 1)] = digest;
  }
  return out;
}

std::vector<std::string> snapshot_ids(const CrashWorld& world) {
  std::vector<std::string> ids;
  for (const auto& [id, tree] : snapshot_trees(world)) {
    if (tree.contains("snapshot.ini")) ids.push_back(id);
  }
  return ids;
}

// One changing command and what its failures may leave.
struct SweepCase {
  std::string name;
  std::string template_name;
  std::string cmd;
  // Made from the world loaded from the template.
  std::function<Json(const CrashWorld&)> args;
  std::vector<std::string> actions = {"kill", "EIO", "ENOSPC"};
  // Requests whose clean run from the template gives a state the command passes through
  // (an uninstall restores the snapshot before it removes the mod pack).
  std::function<Requests(const CrashWorld&)> step_between = nullptr;
  // What an error answer may leave: anything whole, or the client as before the call.
  enum class OnError { Whole, Old } on_error = OnError::Whole;
  // The command ends by deleting the client's snapshots.
  bool deletes_snapshots = false;
  // Run after the faulted (or the clean) run to settle the client; the same command again
  // when not given. `taken` holds the snapshots the run took.
  std::function<void(const CrashWorld&, const std::vector<std::string>& taken, std::vector<std::string>& problems)>
      settle = nullptr;
  // Only the calls of the clean run that match, every one of them (not a sample).
  std::function<bool(const test::LoggedCall&)> only = nullptr;
};

class FaultSweep : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases(release_adding_gamma());
    const CrashWorld& w = *world_;
    Json client = w.client().native();

    // A client with other authors' mods (a file and a folder in the mods folder, a
    // script in res_mods), the mod pack's settings from an earlier life, and the new
    // catalog cached.
    write_client_with_other_mods();
    write_settings(R"({"volume": 1, "server_url": "https://a.example"})", R"({"alpha": {"k": 1}})");
    w.must(new_service_->url(), "prepare_install", {{"clientPath", client}});
    w.save_template("fresh");

    // The earlier release installed (a snapshot of the fresh client taken on the way),
    // beta parked, two profiles saved and the settings changed since.
    w.must(old_service_->url(), "prepare_install", {{"clientPath", client}});
    w.must(old_service_->url(), "install_modpack", install_call_args(w, {"alpha", "beta", "delta"}));
    w.must(old_service_->url(), "set_component_enabled",
           {{"clientPath", client}, {"componentId", "beta"}, {"enabled", false}});
    w.must(new_service_->url(), "prepare_install", {{"clientPath", client}});
    Json saved = w.must(new_service_->url(), "save_profile", {{"clientPath", client}, {"name", "first"}});
    profile_id_ = saved["profiles"][0]["id"].get<std::string>();
    write_settings(R"({"volume": 2, "server_url": "https://a.example"})", R"({"alpha": {"k": 2}})");
    w.must(new_service_->url(), "save_profile", {{"clientPath", client}, {"name", "second"}});
    write_settings(R"({"volume": 3, "server_url": "https://b.example", "extra": true})",
                   R"({"alpha": {"k": 3, "j": 0}, "beta": true})");
    w.save_template("earlier");

    // The new release installed over it, removing the other authors' mods in the mods
    // folder: the newest snapshot holds the earlier state and those mods.
    w.must(new_service_->url(), "install_modpack",
           install_call_args(w, {"alpha", "beta"}, {w.mods() / "other.author.wotmod", w.mods() / "other.folder"}));
    w.save_template("installed-new");

    // The earlier installation after the game moved to a new version folder.
    w.load_template("earlier");
    test::write_client_folder(w.client(), {.version = kMovedVersion});
    w.save_template("moved");
  }

  static Json client_args(const CrashWorld& w) { return {{"clientPath", w.client().native()}}; }

  static std::string newest_snapshot(const CrashWorld& w) {
    auto ids = snapshot_ids(w);
    return ids.empty() ? std::string() : ids.back();
  }

  const std::string& url() const { return new_service_->url(); }

  SweepCase install_case(const std::string& name, const std::string& template_name,
                         const std::vector<std::string>& components, const std::vector<std::string>& others);
  static SweepCase uninstall_case(std::string name, const Json& flags);

  // Runs the settling of a case: its own or the command again; each answer must be ok.
  void settle(const SweepCase& c, const std::vector<std::string>& taken, std::vector<std::string>& problems) {
    if (c.settle) {
      c.settle(*world_, taken, problems);
      return;
    }
    auto run = world_->host(url(), {{c.cmd, c.args(*world_)}});
    if (!run.answers.contains(1) || run.answers[1]["ok"] != true) {
      problems.push_back(fmt::format("the settling {} failed: {}", c.cmd, run.answers[1].dump()));
    }
  }

  // What a clean run shows for one action: its calls, the states it passes and ends in.
  struct Measured {
    long total = 0;
    Digests old_state, new_state, settled_state;
    Json settled_view;
    std::vector<Digests> allowed;  // the versions a file may have after a fault
    std::map<std::string, Digests> old_snapshots;
    std::vector<std::string> problems;  // of the clean run itself
  };

  Measured measure(const SweepCase& c, const std::string& action) {
    Measured m;
    if (c.step_between) {
      world_->load_template(c.template_name);
      auto run = world_->host(url(), c.step_between(*world_));
      for (auto& [id, answer] : run.answers) {
        if (answer["ok"] != true) m.problems.push_back("the step between failed: " + answer.dump());
      }
      m.allowed.push_back(client_state(*world_));
    }
    world_->load_template(c.template_name);
    m.old_state = client_state(*world_);
    m.old_snapshots = snapshot_trees(*world_);
    auto before = snapshot_ids(*world_);
    fs::path log = dir_ / (c.name + "-" + action + "-calls.log");
    fs::remove(log);
    auto run = world_->host(url(), {{c.cmd, c.args(*world_)}}, Fault{.reads = action == "EIO", .log = log});
    if (run.answers[1]["ok"] != true) m.problems.push_back("the clean run failed: " + run.answers[1].dump());
    m.new_state = client_state(*world_);
    if (m.old_state == m.new_state) m.problems.push_back("the clean run changes nothing");
    m.total = static_cast<long>(log_lines(log).size());
    settle(c, taken_since(before), m.problems);
    m.settled_state = client_state(*world_);
    m.settled_view = installation_view();
    if (!world_->temporary_leftovers().empty()) m.problems.push_back("the clean run leaves temporary names");
    m.allowed.push_back(m.old_state);
    m.allowed.push_back(m.new_state);
    return m;
  }

  // The installation as the manifest and the disk show it, its date aside.
  Json installation_view() const {
    auto run = world_->host(url(), {{"get_installation", client_args(*world_)}});
    Json view = run.answers[1];
    if (view["ok"] == true && view["value"].is_object()) view["value"].erase("installedAt");
    view.erase("id");
    return view;
  }

  std::vector<std::string> taken_since(const std::vector<std::string>& before) const {
    std::vector<std::string> taken;
    for (const auto& id : snapshot_ids(*world_)) {
      if (std::find(before.begin(), before.end(), id) == before.end()) taken.push_back(id);
    }
    return taken;
  }

  // The checks after one faulted run; each problem is a line of the failure message.
  std::vector<std::string> check_point(const SweepCase& c, const Measured& m, const CrashWorld::Run& run) {
    std::vector<std::string> problems;
    Digests now = client_state(*world_);
    Digests whole = without_temporary(now);

    // Every file is one of the versions the command may leave.
    for (const auto& path : test::torn_files(now, m.allowed)) problems.push_back("torn or foreign: " + path);

    bool killed = run.killed();
    bool answered = run.answers.contains(1);
    bool ok = answered && run.answers.at(1)["ok"] == true;
    if (!killed && !answered) {
      problems.push_back(fmt::format("no answer (exit {}): {}", run.child.exit_status, run.child.err.substr(0, 300)));
    }
    if (ok && whole != m.new_state) {
      problems.push_back("answered ok with the work not done: " + difference(whole, m.new_state));
    }
    bool kept = whole == m.old_state;
    if (answered && !ok && c.on_error != SweepCase::OnError::Whole && !kept) {
      problems.push_back(fmt::format("answered {} and left the client changed: {}",
                                     run.answers.at(1)["error"].dump(), difference(whole, m.old_state)));
    }

    // The snapshots there were before: kept, unless the command deletes them once all
    // they hold is back.
    auto snapshots = snapshot_trees(*world_);
    bool all_back = whole == m.new_state;
    for (const auto& [id, tree] : m.old_snapshots) {
      if (c.deletes_snapshots && (ok || all_back)) break;
      auto it = snapshots.find(id);
      if (it == snapshots.end()) {
        problems.push_back("snapshot " + id + " lost");
      } else if (it->second != tree) {
        problems.push_back("snapshot " + id + " changed: " + difference(it->second, tree));
      }
    }

    // After a kill, the next start of the manager (the page first asks for the
    // installation) finds the mod pack's settings folder whole: each settings file that
    // is there before and after a clean run is there, old or new.
    if (killed) {
      installation_view();
      Digests started = without_temporary(client_state(*world_));
      for (const auto& [path, digest] : m.old_state) {
        if (!path.starts_with("client/mods/configs/") || !m.new_state.contains(path)) continue;
        if (!started.contains(path)) problems.push_back("settings file missing after the next start: " + path);
      }
    }

    // The next call settles the client.
    std::vector<std::string> taken;
    for (const auto& id : snapshot_ids(*world_)) {
      if (!m.old_snapshots.contains(id)) taken.push_back(id);
    }
    std::vector<std::string> settling;
    settle(c, taken, settling);
    for (const auto& p : settling) problems.push_back(p);
    Json view = installation_view();
    if (view != m.settled_view) problems.push_back("the next call leaves the installation " + view.dump());
    Digests after = client_state(*world_);
    if (after != m.settled_state) problems.push_back("the next call leaves: " + difference(after, m.settled_state));
    auto leftovers = world_->temporary_leftovers();
    if (!leftovers.empty()) problems.push_back(fmt::format("leftovers after the next call: {}", fmt::join(leftovers, ", ")));
    return problems;
  }

  // The case from its template with the action at call n, reads counted for EIO.
  CrashWorld::Run run_at(const SweepCase& c, const std::string& action, long n, const fs::path& log) {
    world_->load_template(c.template_name);
    fs::remove(log);
    return world_->host(url(), {{c.cmd, c.args(*world_)}},
                        Fault{.at = n, .action = action, .reads = action == "EIO", .log = log});
  }

  void sweep(const SweepCase& c) {
    std::uint64_t seed = sweep_seed();
    std::size_t cap = test::crash_point_cap(10);
    std::size_t faulty = 0;
    for (std::size_t a = 0; a < c.actions.size(); ++a) {
      const std::string& action = c.actions[a];
      Measured m = measure(c, action);
      if (!m.problems.empty()) {
        ADD_FAILURE() << fmt::format("{} {}, clean run: {}", c.name, action, fmt::join(m.problems, "\n  "));
        continue;
      }
      std::uint64_t case_seed = seed + a;
      std::vector<long> points;
      if (c.only) {
        for (const auto& call : test::read_calls(dir_ / (c.name + "-" + action + "-calls.log"))) {
          if (c.only(call)) points.push_back(call.n);
        }
        if (points.empty()) ADD_FAILURE() << c.name << " " << action << ": no call matches";
      } else {
        points = random_points(m.total, cap, case_seed);
      }
      std::printf("%s %s: %zu of %ld points, VELKARO_CRASH_SEED=%llu\n", c.name.c_str(), action.c_str(),
                  points.size(), m.total, static_cast<unsigned long long>(seed));
      for (long n : points) {
        fs::path log = dir_ / "point.log";
        auto run = run_at(c, action, n, log);
        auto lines = log_lines(log);
        // Threads may write their lines out of order: find the chosen call's own.
        std::string at = "(not reached)";
        for (const auto& line : lines) {
          if (line.starts_with(std::to_string(n) + " ")) at = line;
        }
        auto problems = check_point(c, m, run);
        if (problems.empty()) continue;
        ++faulty;
        std::string answer = run.answers.contains(1) ? run.answers[1].dump() : (run.killed() ? "killed" : "none");
        ADD_FAILURE() << fmt::format("{} {} at call {} of {} (VELKARO_CRASH_SEED={}): {}\n  answer: {}\n  {}",
                                     c.name, action, n, m.total, seed, at, answer, fmt::join(problems, "\n  "));
      }
    }
    std::printf("%s: %zu faulty points\n", c.name.c_str(), faulty);
  }

  // EIO and ENOSPC at each call on manifest.ini (its temporary file's write, its rename)
  // between the first package placed (or moved) and the end of the change's records
  // (client.ini, or the manifest where the command writes no client.ini), and, with EIO,
  // at the last listing of the mods folder before the first of them, which rebuilds it.
  // An error there undoes the whole change: every file of the client and manifest.ini and
  // client.ini as they were, no error answered ok; then the next call settles it.
  void errors_after_placement(SweepCase c) {
    c.on_error = SweepCase::OnError::Old;
    std::size_t faulty = 0;
    for (const std::string action : {"EIO", "ENOSPC"}) {
      Measured m = measure(c, action);
      if (!m.problems.empty()) {
        ADD_FAILURE() << fmt::format("{} {}, clean run: {}", c.name, action, fmt::join(m.problems, "\n  "));
        continue;
      }
      auto calls = test::read_calls(dir_ / (c.name + "-" + action + "-calls.log"));
      // Found only once the clean run has made it, for a client installed afresh.
      const fs::path state = world_->client_state();
      world_->load_template(c.template_name);
      auto records = [&] {
        std::string out;
        for (const char* name : {"manifest.ini", "client.ini"}) {
          std::error_code ec;
          out += fmt::format("{}={};", name, fs::exists(state / name, ec) ? test::read_file(state / name) : "none");
        }
        return out;
      };
      const std::string old_records = records();
      auto record_call = [&](const test::LoggedCall& call, std::string_view name) {
        fs::path path(call.path);
        return path.parent_path() == state && path.filename().native().starts_with(name);
      };
      long placed = test::first_call(calls, [](const test::LoggedCall& call) {
        return call.call.starts_with("rename") && call.path.ends_with(".mtmod");
      });
      long end = test::first_call(calls, [&](const test::LoggedCall& call) {
        return call.n > placed && call.call.starts_with("rename") && record_call(call, "client.ini");
      });
      if (end == 0) {
        end = test::first_call(calls, [&](const test::LoggedCall& call) {
          return call.n > placed && call.call.starts_with("rename") && record_call(call, "manifest.ini");
        }) + 1;
      }
      std::vector<long> points;
      for (const auto& call : calls) {
        if (call.n > placed && call.n < end && record_call(call, "manifest.ini")) points.push_back(call.n);
      }
      if (placed == 0 || points.empty()) {
        ADD_FAILURE() << c.name << " " << action << ": no call on manifest.ini after placement";
        continue;
      }
      if (action == "EIO") {
        long listing = 0;
        for (const auto& call : calls) {
          if (call.n > placed && call.n < points.front() && fs::path(call.path) == world_->mods() &&
              (call.call == "getdents64" || call.call == "readdir" || call.call == "opendir")) {
            listing = call.n;
          }
        }
        if (listing > 0) points.insert(points.begin(), listing);
      }
      for (long n : points) {
        auto run = run_at(c, action, n, dir_ / "point.log");
        std::vector<std::string> problems;
        bool failed = run.answers.contains(1) && run.answers[1]["ok"] != true;
        if (failed && records() != old_records) problems.push_back("manifest.ini or client.ini changed");
        for (auto& p : check_point(c, m, run)) problems.push_back(std::move(p));
        if (problems.empty()) continue;
        ++faulty;
        std::string at;
        for (const auto& call : calls) {
          if (call.n == n) at = call.call + " " + call.path;
        }
        std::string answer = run.answers.contains(1) ? run.answers[1].dump() : "none";
        ADD_FAILURE() << fmt::format("{} {} at call {} ({}):\n  answer: {}\n  {}", c.name, action, n, at, answer,
                                     fmt::join(problems, "\n  "));
      }
    }
    std::printf("%s after placement: %zu faulty points\n", c.name.c_str(), faulty);
  }

  std::string profile_id_;
};

// An install settles by its snapshot and a second install: the snapshot the run took
// gives the client back as it was, every removed mod whole, and the install then
// leaves the new state.
SweepCase FaultSweep::install_case(const std::string& name, const std::string& template_name,
                                   const std::vector<std::string>& components, const std::vector<std::string>& others) {
  auto args = [components, others](const CrashWorld& w) {
    std::vector<fs::path> paths;
    for (const auto& o : others) paths.push_back(w.mods() / o);
    return install_call_args(w, components, paths);
  };
  world_->load_template(template_name);
  Digests before = client_state(*world_);
  return {.name = name,
          .template_name = template_name,
          .cmd = "install_modpack",
          .args = args,
          .actions = {"EIO", "ENOSPC"},
          .settle = [this, args, before](const CrashWorld& w, const std::vector<std::string>& taken,
                                         std::vector<std::string>& problems) {
            if (taken.size() > 1) problems.push_back(fmt::format("{} snapshots taken", taken.size()));
            if (!taken.empty()) {
              auto restored = w.host(url(), {{"restore_snapshot", {{"clientPath", w.client().native()}, {"id", taken[0]}}}});
              if (restored.answers[1]["ok"] != true) {
                problems.push_back("restoring the install's snapshot failed: " + restored.answers[1].dump());
              } else if (without_temporary(client_state(w)) != before) {
                problems.push_back("the install's snapshot gives back: " +
                                   difference(without_temporary(client_state(w)), before));
              }
            }
            auto again = w.host(url(), {{"install_modpack", args(w)}});
            if (again.answers[1]["ok"] != true) problems.push_back("installing again failed: " + again.answers[1].dump());
          }};
}

TEST_F(FaultSweep, InstallRemovingOtherAuthorsMods) {
  sweep(install_case("install", "fresh", {"alpha", "beta"}, {"other.author.wotmod", "other.folder"}));
}

TEST_F(FaultSweep, Reinstall) { sweep(install_case("reinstall", "earlier", {"alpha", "beta"}, {})); }

TEST_F(FaultSweep, Update) {
  sweep({.name = "update", .template_name = "earlier", .cmd = "update_modpack", .args = client_args,
         .on_error = SweepCase::OnError::Old});
}

TEST_F(FaultSweep, Migration) {
  sweep({.name = "migration", .template_name = "moved", .cmd = "migrate_modpack", .args = client_args});
}

TEST_F(FaultSweep, Toggle) {
  sweep({.name = "toggle",
         .template_name = "earlier",
         .cmd = "set_component_enabled",
         .args = [](const CrashWorld& w) {
           return Json{{"clientPath", w.client().native()}, {"componentId", "delta"}, {"enabled", false}};
         }});
}

// The parked beta back into the mods folder: the moves the other way, into a folder
// that the toggle may have to pin as the target.
TEST_F(FaultSweep, ToggleOn) {
  sweep({.name = "toggle on",
         .template_name = "earlier",
         .cmd = "set_component_enabled",
         .args = [](const CrashWorld& w) {
           return Json{{"clientPath", w.client().native()}, {"componentId", "beta"}, {"enabled", true}};
         }});
}

TEST_F(FaultSweep, Restore) {
  sweep({.name = "restore",
         .template_name = "installed-new",
         .cmd = "restore_snapshot",
         .args = [](const CrashWorld& w) { return Json{{"clientPath", w.client().native()}, {"id", newest_snapshot(w)}}; },
         .on_error = SweepCase::OnError::Old});
}

// An uninstall with the request's flags, from the client with the new release; one that
// restores the newest snapshot passes through the client it restores.
SweepCase FaultSweep::uninstall_case(std::string name, const Json& flags) {
  SweepCase c{.name = std::move(name),
              .template_name = "installed-new",
              .cmd = "uninstall_modpack",
              .args = [flags](const CrashWorld& w) {
                Json request = flags;
                request["clientPath"] = w.client().native();
                return Json{{"request", request}};
              },
              .deletes_snapshots = true};
  if (flags.value("restoreSnapshot", false)) {
    c.step_between = [](const CrashWorld& w) -> Requests {
      return {{"restore_snapshot", {{"clientPath", w.client().native()}, {"id", newest_snapshot(w)}}}};
    };
  }
  return c;
}

TEST_F(FaultSweep, UninstallWithRestore) { sweep(uninstall_case("uninstall", {{"restoreSnapshot", true}})); }

// An uninstall that takes the mod pack's settings folder too: its removal goes with the
// packages' on one record.
TEST_F(FaultSweep, UninstallRemovingTheSettings) {
  sweep(uninstall_case("uninstall settings", {{"removeConfig", true}}));
}

// What the uninstall's restore sets aside (the settings folder as it was, the packages it
// replaced) goes once the restore is through; an error there must not leave it behind
// when the client state folder, and the record naming it, go.
TEST_F(FaultSweep, UninstallWithRestoreFailingToRemoveWhatItSetAside) {
  SweepCase c = uninstall_case("uninstall set aside", {{"restoreSnapshot", true}});
  c.actions = {"EIO"};
  c.only = [](const test::LoggedCall& call) {
    return call.path.find("/mods/configs/velkaro.vrk-new") != std::string::npos ||
           call.path.find(".mtmod.vrk-old") != std::string::npos;
  };
  sweep(c);
}

// The install's snapshot copies the packages from the mods folder and the parked folder:
// one that cannot be opened fails the snapshot, and with it the install, before anything
// changes; taken without it, the snapshot could not give the client back.
TEST_F(FaultSweep, ReinstallWhenASnapshottedFolderCannotBeOpened) {
  SweepCase c = install_case("reinstall opening", "earlier", {"alpha", "beta"}, {});
  c.actions = {"EIO"};
  c.only = [mods = world_->mods().native(), parked = world_->client_state() / "disabled"](const test::LoggedCall& call) {
    return call.call.starts_with("open") && (call.path == mods || call.path == parked.native());
  };
  sweep(c);
}

TEST_F(FaultSweep, ProfileActivation) {
  std::string id = profile_id_;
  sweep({.name = "activation",
         .template_name = "earlier",
         .cmd = "activate_profile",
         .args = [id](const CrashWorld& w) { return Json{{"clientPath", w.client().native()}, {"id", id}}; }});
}

TEST_F(FaultSweep, ErrorsAfterPlacementUndoTheWholeChange) {
  auto toggle = [](std::string id, bool enabled) {
    return [id, enabled](const CrashWorld& w) {
      return Json{{"clientPath", w.client().native()}, {"componentId", id}, {"enabled", enabled}};
    };
  };
  errors_after_placement(install_case("install", "fresh", {"alpha", "beta"}, {"other.author.wotmod", "other.folder"}));
  errors_after_placement(install_case("reinstall", "earlier", {"alpha", "beta"}, {}));
  errors_after_placement({.name = "update", .template_name = "earlier", .cmd = "update_modpack", .args = client_args});
  errors_after_placement({.name = "toggle", .template_name = "earlier", .cmd = "set_component_enabled",
                          .args = toggle("delta", false)});
  errors_after_placement({.name = "toggle on", .template_name = "earlier", .cmd = "set_component_enabled",
                          .args = toggle("beta", true)});
}

}  // namespace
}  // namespace velkaro

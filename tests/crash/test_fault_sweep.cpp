// Every command that changes a client, killed (SIGKILL), failed with EIO (reads and
// listings counted too) and run into a full disk (ENOSPC) at sampled file calls of a
// small world, through the preloaded call counter. After each run:
//   - every file of the client is one of the versions the command may leave (as before,
//     as after a clean run, or a step between that the command passes through);
//   - an answer of ok means the work was done; after an error a restore or an update has
//     left the client as it was, and no command's change stands (nothing after the
//     commit point fails a command), nor does the next start finish it;
//   - the client's snapshots are kept unless everything they hold is back;
//   - the next call settles the client: no temporary names anywhere, and the state a
//     clean run ends in.
// Install and reinstall are killed in test_install_crash; here they meet the errors. The
// changes that bring, update or remove another author's library run in a world whose
// host reaches a library host on loopback.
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
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "deploy/manifest.h"
#include "fixtures/game_client_fixture.h"
#include "fsx/root_folders.h"
#include "fixtures/install_fixture.h"
#include "fixtures/library_host.h"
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
// The uninstall command, and the uninstall-only mode where the desktop program is built.
#ifdef VELKARO_MANAGER_PATH
constexpr bool kUninstallWays[] = {false, true};
#else
constexpr bool kUninstallWays[] = {false};
#define VELKARO_MANAGER_PATH ""
#endif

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

// The client's files with its snapshots, each under its place in the order they were
// taken (their ids hold the time) and its snapshot.ini without the date.
Digests with_snapshots(const CrashWorld& world) {
  Digests out = client_state(world);
  std::size_t place = 0;
  for (const auto& [id, tree] : snapshot_trees(world)) {
    if (test::is_temporary_name(id)) continue;
    ++place;
    for (auto [path, digest] : tree) {
      if (path == "snapshot.ini") {
        // UTF-16 with its byte-order mark; the test's paths are ASCII.
        std::string ini = test::read_file(world.client_state() / "backups" / id / path);
        std::erase(ini, '\0');
        digest = "ini";
        for (const auto& line : test::split_lines(ini)) {
          if (!line.starts_with("date=")) digest += " " + line;
        }
      }
      out.emplace(fmt::format("snapshot {}/{}", place, path), digest);
    }
  }
  return out;
}

// The client's files with the saved profiles told by their names and settings: ids
// and times differ from run to run.
Digests with_profiles(const CrashWorld& world) {
  Digests out = client_state(world);
  for (auto& [path, digest] : out) {
    if (!path.ends_with("/profiles.json")) continue;
    Json doc = Json::parse(test::read_file(world.client() / fs::path(path).lexically_relative("client")), nullptr, false);
    if (!doc.is_object() || !doc["profiles"].is_array()) {
      digest = "broken profiles " + digest;
      continue;
    }
    for (auto& profile : doc["profiles"]) {
      for (const char* key : {"id", "created", "updated"}) profile.erase(key);
    }
    doc["active"] = doc.contains("active") && !doc["active"].is_null();
    digest = "profiles " + doc.dump();
  }
  return out;
}

// The manager's documents of the roaming folder, the sets told by their names and
// components and the deleted ones by their count: ids and times differ from run to run.
// A copy kept aside after a read that failed is left out (test_failed_reads checks it).
Digests manager_documents(const CrashWorld& world) {
  Digests out;
  const fs::path folder = world.work() / "roaming" / fsx::kManagerFolder;
  for (auto [path, digest] : test::tree_digests(folder)) {
    if (path.find(".damaged") != std::string::npos) continue;
    if (path == "sets.json") {
      Json doc = Json::parse(test::read_file(folder / path), nullptr, false);
      if (doc.is_object() && doc["sets"].is_array() && doc["deleted"].is_array()) {
        for (auto& set : doc["sets"]) {
          for (const char* key : {"id", "created", "updated"}) set.erase(key);
        }
        doc["deleted"] = doc["deleted"].size();
        digest = "sets " + doc.dump();
      } else {
        digest = "broken sets " + digest;
      }
    }
    out.emplace("manager/" + path, digest);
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
  // What the command changes, compared between runs: the client's files (client_state)
  // when not given.
  std::function<Digests(const CrashWorld&)> state = nullptr;
  // The settling leaves the change as the faulted run left it, done or undone, rather
  // than doing it again: the state after it is the new one after an ok answer, the old
  // one after an error, and either after a kill.
  bool settles_either_way = false;
  // What must hold once the manager has started again after the run, and after the
  // settling; each problem is added.
  std::function<void(const CrashWorld&, std::vector<std::string>&)> invariant = nullptr;
};

class FaultSweep : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases(release_adding_gamma());
    save_templates();
  }

  // The states the cases start from, made through the two releases.
  void save_templates() {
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

  Digests state_of(const SweepCase& c) const { return c.state ? c.state(*world_) : client_state(*world_); }

  // `kept` starts the paths that the restore of the install's snapshot leaves: a library
  // the install brought stays, since a restore puts back only the mod pack's packages,
  // its folders and the removed mods.
  SweepCase install_case(const std::string& name, const std::string& template_name,
                         const std::vector<std::string>& components, const std::vector<std::string>& others,
                         const std::string& kept = {});
  static SweepCase uninstall_case(std::string name, const Json& flags);
  SweepCase settled_by_a_toggle(SweepCase c);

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
    std::vector<long> first_of_each_call;  // the first call of each kind the run makes
  };

  Measured measure(const SweepCase& c, const std::string& action) {
    Measured m;
    if (c.step_between) {
      world_->load_template(c.template_name);
      auto run = world_->host(url(), c.step_between(*world_));
      for (auto& [id, answer] : run.answers) {
        if (answer["ok"] != true) m.problems.push_back("the step between failed: " + answer.dump());
      }
      m.allowed.push_back(state_of(c));
    }
    world_->load_template(c.template_name);
    m.old_state = state_of(c);
    m.old_snapshots = snapshot_trees(*world_);
    auto before = snapshot_ids(*world_);
    fs::path log = dir_ / (c.name + "-" + action + "-calls.log");
    fs::remove(log);
    auto run = world_->host(url(), {{c.cmd, c.args(*world_)}}, Fault{.reads = action == "EIO", .log = log});
    if (run.answers[1]["ok"] != true) m.problems.push_back("the clean run failed: " + run.answers[1].dump());
    m.new_state = state_of(c);
    if (m.old_state == m.new_state) m.problems.push_back("the clean run changes nothing");
    m.total = static_cast<long>(log_lines(log).size());
    std::set<std::string> kinds;
    for (const auto& call : test::read_calls(log)) {
      if (kinds.insert(call.call).second) m.first_of_each_call.push_back(call.n);
    }
    settle(c, taken_since(before), m.problems);
    m.settled_state = state_of(c);
    m.settled_view = installation_view();
    if (!world_->temporary_leftovers().empty()) m.problems.push_back("the clean run leaves temporary names");
    m.allowed.push_back(m.old_state);
    m.allowed.push_back(m.new_state);
    return m;
  }

  // The installation as the manifest and the disk show it, its date aside.
  Json installation_view() const {
    auto run = world_->host(url(), {{"get_installation", client_args(*world_)}});
    return view_of(run.answers[1]);
  }
  static Json view_of(Json view) {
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
    Digests now = state_of(c);
    Digests whole = without_temporary(now);

    // Every file is one of the versions the command may leave.
    for (const auto& path : test::torn_files(now, m.allowed)) problems.push_back("torn or foreign: " + path);

    bool killed = run.killed();
    bool answered = run.answers.contains(1);
    bool ok = answered && run.answers.at(1)["ok"] == true;
    bool failed = answered && !ok;
    std::string error = failed ? run.answers.at(1)["error"].dump() : std::string();
    if (!killed && !answered) {
      problems.push_back(fmt::format("no answer (exit {}): {}", run.child.exit_status, run.child.err.substr(0, 300)));
    }
    if (ok && whole != m.new_state) {
      problems.push_back("answered ok with the work not done: " + difference(whole, m.new_state));
    }
    // Nothing after the commit point fails the command: a change that stands was answered ok.
    if (failed && whole == m.new_state) problems.push_back(fmt::format("answered {} with the change done", error));
    if (failed && c.on_error == SweepCase::OnError::Old && whole != m.old_state) {
      problems.push_back(fmt::format("answered {} and left the client changed: {}", error, difference(whole, m.old_state)));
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

    // The next start of the manager (the page first asks for the installation) settles
    // what the run left. After a kill it finds the mod pack's settings folder whole:
    // each settings file that is there before and after a clean run is there, old or
    // new. After an error it does not finish the change that was answered as failed.
    installation_view();
    Digests started = without_temporary(state_of(c));
    if (killed) {
      for (const auto& [path, digest] : m.old_state) {
        if (!path.starts_with("client/mods/configs/") || !m.new_state.contains(path)) continue;
        if (!started.contains(path)) problems.push_back("settings file missing after the next start: " + path);
      }
    }
    if (failed && started == m.new_state) {
      problems.push_back(fmt::format("answered {}, and the next start finishes the change", error));
    }
    if (c.invariant) c.invariant(*world_, problems);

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
    Digests after = state_of(c);
    const Digests* want = &m.settled_state;
    if (c.settles_either_way && (failed || (killed && after == m.old_state))) want = &m.old_state;
    if (after != *want) problems.push_back("the next call leaves: " + difference(after, *want));
    if (c.invariant) c.invariant(*world_, problems);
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

  // Faults that last, at calls spread evenly over the command's clean run: from the
  // chosen call on the entry it names cannot be changed (EPERM), or the client's folder is
  // read-only (EROFS). Under the fault the manager starts and every later command
  // answers, ok or with a coded error, and the installation is what a clean run shows of
  // the client as it stands, old or new. Still under the fault, the uninstall and the
  // uninstall-only mode take the mod pack out (under EROFS they may refuse, losing
  // nothing); once the fault is gone a start brings none of its files back and leaves no
  // working names. Then the uninstall leaves the client as it leaves it from either
  // state; the fault run changed nothing outside the client's and the manager's folders.
  // `toggle_after`: a toggle is among the later commands (not on a client that waits to
  // be migrated: a toggle there drops the old version's packages from the manifest).
  void lasting_sweep(const SweepCase& c, bool toggle_after = true) {
    const std::size_t cap = test::crash_point_cap(4);
    const CrashWorld& w = *world_;
    const Json uninstall = {{"request", {{"clientPath", w.client().native()}}}};
    w.load_template(c.template_name);
    const Json old_view = installation_view();
    // The files: a folder the game's version has is made by a change and may stay empty
    // once it is undone.
    auto files = [](Digests d) {
      std::erase_if(d, [](const auto& e) { return e.second == "dir"; });
      return d;
    };
    w.must(url(), "uninstall_modpack", uninstall);
    const Digests out_of_old = files(client_state(w));
    const Json out_view = installation_view();
    std::optional<Digests> out_of_new;
    const std::vector<fs::path> ours = {w.client(), w.state_root(), w.work() / "roaming", w.work() / "config",
                                        w.work() / "data"};
    auto coded = [](const Json& answer) {
      return answer["ok"] == true || (answer.contains("error") && answer["error"]["code"].is_string());
    };
    std::size_t faulty = 0;
    for (const std::string action : {"EPERM", "EROFS"}) {
      Measured m = measure(c, action);
      if (!m.problems.empty()) {
        ADD_FAILURE() << fmt::format("{} {}, clean run: {}", c.name, action, fmt::join(m.problems, "\n  "));
        continue;
      }
      if (!out_of_new) {
        w.must(url(), "uninstall_modpack", uninstall);
        out_of_new = files(client_state(w));
      }
      // Spread over the run, and the first call of each kind: a lasting fault at a kind's
      // first call meets each path that cleans up after that kind failing.
      std::set<long> chosen(m.first_of_each_call.begin(), m.first_of_each_call.end());
      for (long n : test::sample_points(m.total, cap)) chosen.insert(n);
      const std::vector<long> points(chosen.begin(), chosen.end());
      std::printf("%s %s: %zu of %ld points\n", c.name.c_str(), action.c_str(), points.size(), m.total);
      for (long n : points) {
        const fs::path log = dir_ / "lasting.log";
        w.load_template(c.template_name);
        fs::remove(log);
        Fault fault{.at = n, .action = action, .log = log};
        if (action == "EROFS") fault.fault_path = w.client();
        auto run = w.host(url(), {{c.cmd, c.args(w)}}, fault);
        std::vector<std::string> problems;
        std::string at = "(not reached)";
        // The same fault from the start, for the processes that follow.
        Fault lasting{.action = action};
        for (const auto& call : test::read_calls(log)) {
          if (call.n == n) {
            at = call.call + " " + call.path;
            lasting.fault_path = action == "EROFS" ? w.client() : fs::path(call.path);
          }
          if (std::none_of(ours.begin(), ours.end(), [&](const fs::path& p) { return below(call.path, p); })) {
            problems.push_back("touched outside the client and the manager: " + call.path);
          }
        }
        if (action == "EROFS") lasting.at = 1;
        if (!run.answers.contains(1) || !coded(run.answers[1])) {
          problems.push_back("no coded answer: " + (run.answers.contains(1) ? run.answers[1].dump() : run.child.err.substr(0, 300)));
        }
        auto reads = w.host(url(), {{"get_installation", client_args(w)}, {"get_conflicts", client_args(w)}}, lasting);
        // An undo that the fault stops shows the client as it stands, half undone, until
        // the fault is gone and the next settling ends it.
        const bool undone = run.answers[1]["ok"] == true || run.answers[1]["error"]["code"] != "rollback_failed";
        Json view = view_of(reads.answers[1]);
        // A package of the mod pack that may not be changed (under its name or a working
        // name made of it) cannot go: an uninstall may leave it, with a coded refusal. It
        // is one the client had, or one the command brought in (a restore's), standing now.
        bool package_stays = false;
        for (const Json* shown : std::initializer_list<const Json*>{&old_view, &m.settled_view, &view}) {
          if (action != "EPERM" || !(*shown)["value"]["components"].is_array()) continue;
          const std::string entry = lasting.fault_path.filename().native();
          for (const auto& component : (*shown)["value"]["components"]) {
            const Json& file = component["file"];
            if (file.is_string() && !file.get<std::string>().empty() && entry.starts_with(file.get<std::string>())) {
              package_stays = true;
            }
          }
        }
        const bool uninstall_refused =
            package_stays && c.cmd == "uninstall_modpack" && run.answers.contains(1) && run.answers[1]["ok"] != true;
        if (undone && view != old_view && view != m.settled_view && !uninstall_refused) {
          problems.push_back("the installation under the fault: " + view.dump());
        }
        if (!coded(reads.answers[2])) problems.push_back("get_conflicts: " + reads.answers[2].dump());
        const Json toggle = {{"clientPath", w.client().native()}, {"componentId", "beta"}, {"enabled", false}};
        Requests then = {{"create_snapshot", client_args(w)}};
        if (toggle_after) then.emplace_back("set_component_enabled", toggle);
        auto later = w.host(url(), then, lasting);
        for (int id = 1; id <= static_cast<int>(then.size()); ++id) {
          if (later.child.timed_out || !later.answers.contains(id) || !coded(later.answers[id])) {
            problems.push_back(fmt::format("a later command under the fault: {}", later.answers[id].dump()));
          }
        }
        // Still under the fault, the uninstall and the uninstall-only mode, each from the
        // client as the fault left it (the faulted run made again for the second: a copy
        // of the client would not be the entries its record names): the mod pack goes as
        // far as anything can change, and once the fault is gone the next start brings
        // none of it back.
        for (const bool only_mode : kUninstallWays) {
          const std::string way = only_mode ? "--uninstall-mods" : "the uninstall";
          if (only_mode) {
            w.load_template(c.template_name);
            w.host(url(), {{c.cmd, c.args(w)}}, Fault{.at = n, .action = action, .fault_path = fault.fault_path});
          }
          const Digests others = test::others_files(w);
          bool refused = false;
          if (only_mode) {
            auto options = w.uninstall_mods_options(VELKARO_MANAGER_PATH);
            auto run = test::run_with_fault(options.argv, options.env, w.work(), lasting);
            if (run.exit_status != 0 && run.exit_status != 1) {
              problems.push_back(fmt::format("{} under the fault exits {}: {}", way, run.exit_status, run.err.substr(0, 300)));
            }
          } else {
            auto run = w.host(url(), {{"uninstall_modpack", uninstall}}, lasting);
            if (!run.answers.contains(1) || !coded(run.answers[1])) {
              problems.push_back(way + " under the fault: no coded answer");
            }
            refused = run.answers[1]["ok"] != true;
          }
          Json view = view_of(w.host(url(), {{"get_installation", client_args(w)}}, lasting).answers[1]);
          // Only where nothing at all can change (a read-only client), or a package cannot,
          // may it stay in, and then the uninstall says so.
          if (view != out_view && !((action == "EROFS" || package_stays) && (refused || only_mode))) {
            problems.push_back(fmt::format("{} under the fault leaves the installation {}", way, view.dump()));
          }
          if (view != out_view && test::others_files(w) != others) {
            problems.push_back(way + " failed and lost: " + difference(test::others_files(w), others));
          }
          // Once out, the mod pack stays out; one left in is settled as before.
          const bool out_under = view == out_view;
          const Digests under = files(client_state(w));
          view = installation_view();
          if (out_under && view != out_view) {
            problems.push_back(fmt::format("{}, then a start without the fault: the installation {}", way, view.dump()));
          }
          for (const auto& [path, digest] : files(client_state(w))) {
            const bool modpack = !out_of_old.contains(path) && !out_of_new->contains(path);
            if (out_under && modpack && !under.contains(path)) {
              problems.push_back(fmt::format("{}, then a start brings back {}", way, path));
            }
          }
          if (view == out_view) {
            auto left = w.temporary_leftovers();
            if (!left.empty()) problems.push_back(fmt::format("{}, then a start leaves {}", way, fmt::join(left, ", ")));
          }
          auto out = w.host(url(), {{"uninstall_modpack", uninstall}});
          if (out.answers[1]["ok"] != true) problems.push_back(way + ", then the uninstall: " + out.answers[1].dump());
          Digests now = files(client_state(w));
          if (now != out_of_old && now != *out_of_new) {
            problems.push_back(way + ", the uninstalled client: " + difference(now, *out_of_new) +
                               " / from the old state: " + difference(now, out_of_old));
          }
          if (!w.client_state().empty()) problems.push_back(way + ": the client state folder stays");
          auto left = w.temporary_leftovers();
          if (!left.empty()) problems.push_back(fmt::format("{}: temporary names left: {}", way, fmt::join(left, ", ")));
        }
        if (problems.empty()) continue;
        ++faulty;
        std::string answer = run.answers.contains(1) ? run.answers[1].dump() : "none";
        ADD_FAILURE() << fmt::format("{} {} from call {} of {} ({}):\n  answer: {}\n  {}", c.name, action, n, m.total, at,
                                     answer, fmt::join(problems, "\n  "));
      }
    }
    std::printf("%s, lasting faults: %zu faulty points\n", c.name.c_str(), faulty);
  }

  static bool below(const std::string& path, const fs::path& folder) {
    const std::string& f = folder.native();
    return path.starts_with(f) && (path.size() == f.size() || path[f.size()] == '/');
  }

  std::string profile_id_;
};

// An install settles by its snapshot and a second install: the snapshot the run took
// gives the client back as it was, every removed mod whole, and the install then
// leaves the new state.
SweepCase FaultSweep::install_case(const std::string& name, const std::string& template_name,
                                   const std::vector<std::string>& components, const std::vector<std::string>& others,
                                   const std::string& kept) {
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
          .settle = [this, args, before, kept](const CrashWorld& w, const std::vector<std::string>& taken,
                                               std::vector<std::string>& problems) {
            if (taken.size() > 1) problems.push_back(fmt::format("{} snapshots taken", taken.size()));
            if (!taken.empty()) {
              auto restored = w.host(url(), {{"restore_snapshot", {{"clientPath", w.client().native()}, {"id", taken[0]}}}});
              Digests back = without_temporary(client_state(w));
              if (!kept.empty()) std::erase_if(back, [&](const auto& e) { return e.first.starts_with(kept); });
              if (restored.answers[1]["ok"] != true) {
                problems.push_back("restoring the install's snapshot failed: " + restored.answers[1].dump());
              } else if (back != before) {
                problems.push_back("the install's snapshot gives back: " + difference(back, before));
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

// Every call that gives a copy its source's mode or times, failed: the copy made under
// its staged name goes with the failure, never left behind as no one's.
TEST_F(FaultSweep, RestoreWithItsCopiesAttributesFailing) {
  sweep({.name = "restore, attributes",
         .template_name = "installed-new",
         .cmd = "restore_snapshot",
         .args = [](const CrashWorld& w) { return Json{{"clientPath", w.client().native()}, {"id", newest_snapshot(w)}}; },
         .actions = {"EIO"},
         .on_error = SweepCase::OnError::Old,
         .only = [](const test::LoggedCall& c) {
           return c.call.starts_with("fchmod") || c.call == "utimensat" || c.call == "futimens";
         }});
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

// A snapshot and a saved profile are settled by a toggle that changes nothing (beta is
// parked already), since running them again would take a second one: the change stands
// as the answer said, or after a kill as done or as undone.
SweepCase FaultSweep::settled_by_a_toggle(SweepCase c) {
  c.settles_either_way = true;
  c.settle = [this](const CrashWorld& w, const std::vector<std::string>&, std::vector<std::string>& problems) {
    auto run = w.host(url(), {{"set_component_enabled",
                               {{"clientPath", w.client().native()}, {"componentId", "beta"}, {"enabled", false}}}});
    if (run.answers[1]["ok"] != true) problems.push_back("the settling toggle failed: " + run.answers[1].dump());
  };
  return c;
}

TEST_F(FaultSweep, Snapshot) {
  SweepCase c = settled_by_a_toggle(
      {.name = "snapshot", .template_name = "earlier", .cmd = "create_snapshot", .args = client_args, .state = with_snapshots});
  sweep(c);
  // Its snapshot.ini read back failing, at each call: the snapshot is undone with the
  // error, where it stood under its name.
  c.name = "snapshot read back";
  c.actions = {"EIO"};
  c.only = [](const test::LoggedCall& call) {
    return (call.call.starts_with("open") || call.call == "read") && call.path.ends_with("/snapshot.ini") &&
           call.path.find("/backups/") != std::string::npos;
  };
  sweep(c);
}

// A profile stands once profiles.json is written: its saved_at.json failing after that
// still answers ok.
TEST_F(FaultSweep, SaveProfile) {
  sweep(settled_by_a_toggle({.name = "save profile",
                             .template_name = "earlier",
                             .cmd = "save_profile",
                             .args = [](const CrashWorld& w) { return Json{{"clientPath", w.client().native()}, {"name", "third"}}; },
                             .state = with_profiles}));
}

// Once the snapshot has left the backups folder it is gone: what could not be deleted of
// it in the removal folder is the next start's to empty, and the answer is ok.
TEST_F(FaultSweep, DeleteSnapshot) {
  SweepCase c = settled_by_a_toggle({.name = "delete snapshot",
                                     .template_name = "earlier",
                                     .cmd = "delete_snapshot",
                                     .args = [](const CrashWorld& w) {
                                       return Json{{"clientPath", w.client().native()}, {"id", newest_snapshot(w)}};
                                     },
                                     .deletes_snapshots = true,
                                     .state = with_snapshots});
  sweep(c);
}

TEST_F(FaultSweep, DeleteProfile) {
  std::string id = profile_id_;
  sweep(settled_by_a_toggle({.name = "delete profile",
                             .template_name = "earlier",
                             .cmd = "delete_profile",
                             .args = [id](const CrashWorld& w) { return Json{{"clientPath", w.client().native()}, {"id", id}}; },
                             .state = with_profiles}));
}

// The settings and the set library, each written whole or not at all: the same command
// again settles the settings; a set saved or deleted stands as the answer said, or after a
// kill as done or as undone.
TEST_F(FaultSweep, SettingsAndSets) {
  CrashWorld& w = *world_;
  w.load_template("earlier");
  w.must(url(), "update_settings", {{"settings", {{"notifications", true}, {"manualClients", {"/games/first"}}}}});
  Json sets = w.must(url(), "save_set", {{"name", "first"}, {"components", {"alpha"}}});
  const std::string first = sets["sets"][0]["id"].get<std::string>();
  w.save_template("documents");
  auto reads_only = [this](const CrashWorld& w, const std::vector<std::string>&, std::vector<std::string>& problems) {
    auto run = w.host(url(), {{"list_sets", Json::object()}, {"get_settings", Json::object()}});
    for (int id : {1, 2}) {
      if (run.answers[id]["ok"] != true) problems.push_back("a later read failed: " + run.answers[id].dump());
    }
  };
  sweep({.name = "update settings",
         .template_name = "documents",
         .cmd = "update_settings",
         .args = [](const CrashWorld&) {
           return Json{{"settings", {{"notifications", false}, {"checkIntervalMinutes", 60}, {"manualClients", {"/games/second"}}}}};
         },
         .state = manager_documents});
  for (const auto& [name, cmd, args] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"save set", "save_set", {{"name", "second"}, {"components", {"alpha", "beta"}}}},
           {"delete set", "delete_set", {{"id", first}}},
           {"rename set", "rename_set", {{"id", first}, {"name", "renamed"}}}}) {
    sweep({.name = name,
           .template_name = "documents",
           .cmd = cmd,
           .args = [args](const CrashWorld&) { return args; },
           .settle = reads_only,
           .state = manager_documents,
           .settles_either_way = true});
  }
}

// The roaming folder read-only, or an entry there unchangeable, from a call on: the
// settings, the sets and the profile changes answer ok or a coded error, and once the
// fault is gone the next commands work and the next start leaves no working names.
TEST_F(FaultSweep, LastingFaultsInTheRoamingFolder) {
  CrashWorld& w = *world_;
  const fs::path roaming = w.work() / "roaming";
  const std::string id = profile_id_;
  const Requests commands = {
      {"update_settings", {{"settings", {{"notifications", false}, {"manualClients", {"/games/second"}}}}}},
      {"save_set", {{"name", "second"}, {"components", {"alpha"}}}},
      {"save_profile", {{"clientPath", w.client().native()}, {"name", "third"}}},
      {"activate_profile", {{"clientPath", w.client().native()}, {"id", id}}},
  };
  const Requests after = {{"get_settings", Json::object()},
                          {"list_sets", Json::object()},
                          {"list_profiles", client_args(w)},
                          {"save_set", {{"name", "later"}, {"components", {"beta"}}}},
                          {"save_profile", {{"clientPath", w.client().native()}, {"name", "later"}}}};
  std::size_t faulty = 0;
  for (const auto& [cmd, args] : commands) {
    for (const std::string action : {"EPERM", "EROFS"}) {
      const fs::path log = dir_ / "roaming.log";
      w.load_template("earlier");
      fs::remove(log);
      w.host(url(), {{cmd, args}}, Fault{.log = log});
      std::vector<long> points;
      for (const auto& call : test::read_calls(log)) {
        if (below(call.path, roaming)) points.push_back(call.n);
      }
      const std::size_t cap = test::crash_point_cap(6);
      std::vector<long> chosen;
      for (long i : test::sample_points(static_cast<long>(points.size()), cap)) chosen.push_back(points[i - 1]);
      if (chosen.empty()) ADD_FAILURE() << cmd << " makes no call in the roaming folder";
      std::printf("%s %s: %zu of %zu calls in the roaming folder\n", cmd.c_str(), action.c_str(), chosen.size(), points.size());
      for (long n : chosen) {
        w.load_template("earlier");
        Fault fault{.at = n, .action = action};
        if (action == "EROFS") fault.fault_path = roaming;
        auto run = w.host(url(), {{cmd, args}}, fault);
        std::vector<std::string> problems;
        const Json& answer = run.answers[1];
        if (answer["ok"] != true && !(answer.contains("error") && answer["error"]["code"].is_string())) {
          problems.push_back("no coded answer: " + answer.dump() + " " + run.child.err.substr(0, 300));
        }
        auto later = w.host(url(), after);
        for (int i = 1; i <= static_cast<int>(after.size()); ++i) {
          if (later.answers[i]["ok"] != true) {
            problems.push_back(fmt::format("then {}: {}", after[i - 1].first, later.answers[i].dump()));
          }
        }
        auto left = w.temporary_leftovers();
        if (!left.empty()) problems.push_back(fmt::format("leftovers: {}", fmt::join(left, ", ")));
        if (problems.empty()) continue;
        ++faulty;
        ADD_FAILURE() << fmt::format("{} {} from call {}:\n  answer: {}\n  {}", cmd, action, n, answer.dump(),
                                     fmt::join(problems, "\n  "));
      }
    }
  }
  std::printf("roaming folder, lasting faults: %zu faulty points\n", faulty);
}

TEST_F(FaultSweep, PlainUninstall) { sweep(uninstall_case("plain uninstall", Json::object())); }

// A package of the mod pack deleted by the user, put back from the newest snapshot that
// holds it; run again once it is back, the command has nothing to restore.
TEST_F(FaultSweep, RestoreMissing) {
  world_->load_template("installed-new");
  fs::path missing;
  for (const auto& e : fs::directory_iterator(world_->mods())) {
    if (e.path().filename().native().starts_with("velkaro.alpha_")) missing = e.path();
  }
  ASSERT_FALSE(missing.empty());
  world_->must(url(), "create_snapshot", client_args(*world_));
  fs::remove(missing);
  world_->save_template("missing");
  SweepCase c{.name = "restore missing", .template_name = "missing", .cmd = "restore_missing", .args = client_args};
  c.settle = [this](const CrashWorld& w, const std::vector<std::string>&, std::vector<std::string>& problems) {
    auto run = w.host(url(), {{"restore_missing", client_args(w)}});
    const Json& answer = run.answers[1];
    if (answer["ok"] != true && answer["error"]["code"] != "nothing_to_restore") {
      problems.push_back("the settling restore_missing failed: " + answer.dump());
    }
  };
  sweep(c);
  lasting_sweep(c);
}

TEST_F(FaultSweep, LastingFaultsInSnapshotsAndProfiles) {
  std::string id = profile_id_;
  lasting_sweep(settled_by_a_toggle(
      {.name = "snapshot", .template_name = "earlier", .cmd = "create_snapshot", .args = client_args, .state = with_snapshots}));
  lasting_sweep({.name = "activation",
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

TEST_F(FaultSweep, LastingFaultsInInstallUpdateAndMigration) {
  lasting_sweep(install_case("install", "fresh", {"alpha", "beta"}, {"other.author.wotmod", "other.folder"}));
  lasting_sweep({.name = "update", .template_name = "earlier", .cmd = "update_modpack", .args = client_args});
  lasting_sweep({.name = "migration", .template_name = "moved", .cmd = "migrate_modpack", .args = client_args}, false);
}

TEST_F(FaultSweep, LastingFaultsInToggleAndRestore) {
  lasting_sweep({.name = "toggle", .template_name = "earlier", .cmd = "set_component_enabled",
                 .args = [](const CrashWorld& w) {
                   return Json{{"clientPath", w.client().native()}, {"componentId", "delta"}, {"enabled", false}};
                 }});
  lasting_sweep({.name = "restore", .template_name = "installed-new", .cmd = "restore_snapshot",
                 .args = [](const CrashWorld& w) {
                   return Json{{"clientPath", w.client().native()}, {"id", newest_snapshot(w)}};
                 }});
}

TEST_F(FaultSweep, LastingFaultsInUninstalls) {
  lasting_sweep(uninstall_case("uninstall", {{"restoreSnapshot", true}}));
  lasting_sweep(uninstall_case("uninstall settings", {{"removeConfig", true}}));
}

// The library of the library world, in the mods folder under its file name.
constexpr const char* kLibraryPrefix = "izeberg.modslib_";

// The library's files in the mods folder, working names aside.
std::vector<std::string> library_files(const CrashWorld& w) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(w.mods(), ec)) {
    std::string name = e.path().filename().native();
    if (name.starts_with(kLibraryPrefix) && !test::is_temporary_name(name)) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The library stands in one version, the manifest holds it as the manager's own, never
// as the user's, and the new mod pack never stands with the earlier library.
void library_holds(const CrashWorld& w, std::vector<std::string>& problems) {
  std::vector<std::string> files = library_files(w);
  if (files.size() > 1) problems.push_back(fmt::format("the library in {} versions: {}", files.size(), fmt::join(files, ", ")));
  fs::path state = w.client_state();
  if (state.empty()) return;
  auto manifest = read_manifest(state);
  if (!manifest) {
    problems.push_back("manifest.ini cannot be read: " + manifest.error().text());
    return;
  }
  if (!*manifest) return;
  for (const auto& d : (*manifest)->dependencies) {
    if (d.user) problems.push_back("the manifest records the manager's library as the user's own: " + d.file);
  }
  bool earlier = std::find(files.begin(), files.end(), std::string(kLibraryPrefix) + "1.0.wotmod") != files.end();
  if ((*manifest)->modpack == "2.4.0" && earlier) problems.push_back("mod pack 2.4.0 stands with library 1.0");
}

// The sweep's world with another author's library that alpha needs: 1.0 in the earlier
// release, 1.1 in the new one, served from its reviewed HTTPS place by a library host on
// loopback, which the crash host reaches.
class LibrarySweep : public FaultSweep {
 protected:
  void SetUp() override {
    const std::vector<std::string> users = {"alpha"};
    auto earlier = libraries_.serve("modslib", "izeberg.modslib", users, "modslib 1.0 bytes", "modslib licence", "1.0");
    auto newer = libraries_.serve("modslib", "izeberg.modslib", users, "modslib 1.1 bytes", "modslib licence", "1.1");
    start_releases(release_adding_gamma(), {test::dependency_json(earlier)}, {test::dependency_json(newer)});
    world_->send_downloads(libraries_.transport());
    save_templates();
    // The new release without alpha, and so without the library.
    const CrashWorld& w = *world_;
    w.load_template("fresh");
    w.must(url(), "install_modpack", install_call_args(w, {"beta"}));
    w.save_template("without-alpha");
    const std::vector<std::string> none;
    for (const auto& [name, library] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"earlier", {"izeberg.modslib_1.0.wotmod"}}, {"installed-new", {"izeberg.modslib_1.1.wotmod"}},
             {"without-alpha", none}}) {
      w.load_template(name);
      std::vector<std::string> problems;
      library_holds(w, problems);
      EXPECT_EQ(library_files(w), library) << name;
      EXPECT_TRUE(problems.empty()) << name << ": " << fmt::format("{}", fmt::join(problems, ", "));
    }
  }

  // The install of a fresh client with alpha, which brings the library.
  SweepCase install_with_library() {
    SweepCase c = install_case("install library", "fresh", {"alpha", "beta"}, {},
                               fmt::format("client/mods/{}/{}", kGame, kLibraryPrefix));
    c.invariant = library_holds;
    return c;
  }

  // The update that brings library 1.1 in place of 1.0; an error leaves the client as it was.
  SweepCase update_of_library(std::string name) {
    return {.name = std::move(name),
            .template_name = "earlier",
            .cmd = "update_modpack",
            .args = client_args,
            .on_error = SweepCase::OnError::Old,
            .invariant = library_holds};
  }

  static Json alpha_on(const CrashWorld& w) {
    return {{"clientPath", w.client().native()}, {"componentId", "alpha"}, {"enabled", true}};
  }

  test::LibraryHost libraries_;
};

TEST_F(LibrarySweep, InstallBringingTheLibrary) {
  SweepCase c = install_with_library();
  c.actions = {"kill", "EIO", "ENOSPC"};
  sweep(c);
}

TEST_F(LibrarySweep, UpdateOfTheLibrary) { sweep(update_of_library("update library")); }

TEST_F(LibrarySweep, UninstallRemovingTheLibrary) {
  SweepCase c = uninstall_case("uninstall library", Json::object());
  c.invariant = library_holds;
  c.settle = [this, args = c.args](const CrashWorld& w, const std::vector<std::string>&, std::vector<std::string>& problems) {
    auto run = w.host(url(), {{"uninstall_modpack", args(w)}});
    if (run.answers[1]["ok"] != true) problems.push_back("the settling uninstall failed: " + run.answers[1].dump());
    if (fs::exists(w.mods() / (std::string(kLibraryPrefix) + "1.1.wotmod"))) problems.push_back("the library stays");
  };
  sweep(c);
}

// The manifest's write that records the library with the packages, failed: the whole
// change undone, the library with it, and no error answered ok.
TEST_F(LibrarySweep, ErrorsAfterPlacementUndoTheWholeChange) {
  errors_after_placement(install_with_library());
  errors_after_placement(update_of_library("update library"));
  errors_after_placement({.name = "toggle on library", .template_name = "without-alpha", .cmd = "set_component_enabled",
                          .args = alpha_on, .invariant = library_holds});
}

// The library's file that the manager installed cannot be opened or read (EIO at each of
// those calls): it is never taken for the user's copy. The update fails before anything
// changes, where it left library 1.0 under mod pack 2.4.0, or 1.0 beside 1.1, recorded
// as the user's, and answered ok; the uninstall removes the library or fails.
TEST_F(LibrarySweep, TheInstalledLibraryUnreadable) {
  auto reads_library = [](const test::LoggedCall& call) {
    return (call.call.starts_with("open") || call.call == "read") && fs::path(call.path).filename().native().starts_with(kLibraryPrefix) &&
           !test::is_temporary_name(fs::path(call.path).filename().native());
  };
  SweepCase update = update_of_library("update, library unreadable");
  update.actions = {"EIO"};
  update.only = reads_library;
  sweep(update);
  SweepCase uninstall = uninstall_case("uninstall, library unreadable", Json::object());
  uninstall.actions = {"EIO"};
  uninstall.only = reads_library;
  uninstall.invariant = library_holds;
  sweep(uninstall);
}

// The migration that carries the library to the new version folder, the library's file in
// the old folder swapped for a link to another file at each call: nothing of that file is
// carried, and the library goes over whole or the migration fails.
TEST_F(LibrarySweep, MigrationCarryingTheLibraryWithItsFileSwapped) {
  const CrashWorld& w = *world_;
  w.load_template("moved");
  const fs::path library = w.mods() / (std::string(kLibraryPrefix) + "1.0.wotmod");
  ASSERT_TRUE(fs::exists(library));
  const fs::path decoy = dir_ / "decoy.wotmod";
  test::write_file(decoy, "not the library");
  test::sweep_swaps({.name = "migration, library swapped",
                     .entries = {library},
                     .decoy = decoy,
                     .checked = w.work(),
                     .reset = [&] { w.load_template("moved"); },
                     .run = [&](const Fault& fault) {
                       auto run = w.host(url(), {{"migrate_modpack", client_args(w)}}, fault);
                       return run.answers.contains(1) ? run.answers[1] : Json();
                     }},
                    dir_ / "swaps");
  w.load_template("moved");
  ASSERT_EQ(w.must(url(), "migrate_modpack", client_args(w)).is_null(), false);
  EXPECT_TRUE(fs::exists(w.client() / "mods" / "1.37.0.1" / library.filename())) << "the migration carries no library";
}

// Alpha switched on where it never was: its package from the release and its library
// from the library host, on one change.
TEST_F(LibrarySweep, ToggleOnBringingTheLibrary) {
  sweep({.name = "toggle on library",
         .template_name = "without-alpha",
         .cmd = "set_component_enabled",
         .args = alpha_on,
         .invariant = library_holds});
}

}  // namespace
}  // namespace velkaro

// A snapshot restore killed (SIGKILL) at its calls that change names and files, and
// killed again inside the undo of a restore that failed late; then the next changing
// command, or a fresh start, settles the client: the client is whole as before the
// restore or as after it, nothing is left under a temporary name, and no component of
// the mod pack stands in two versions. Settling goes by what the killed work set out to
// do, so a user's entries that merely look like the manager's temporary names are never
// touched by any changing command.
//
// VELKARO_CRASH_POINTS=N caps the points tried per case ("all" tries every one); by
// default all of them when there are at most 80, else 60 spread evenly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "deploy/manifest.h"
#include "fsx/file_hash.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "support/release_service_process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::client_state;
using test::Fault;
using test::LoggedCall;
using test::difference;
using test::without_temporary;

constexpr const char* kGame = test::kCrashGame;

// The mod pack's packages as the game and the manager see them: the velkaro packages in
// the mods folder and the parked folder, temporary names aside.
Digests packages_of(const CrashWorld& world) {
  Digests out;
  for (auto& [path, digest] : without_temporary(world.client_digests())) {
    fs::path p(path);
    bool in_mods = p.parent_path() == fs::path("client/mods") / kGame && p.filename().native().starts_with("velkaro.");
    if (in_mods || path.starts_with("disabled/")) out.emplace(path, digest);
  }
  return out;
}

// The components that stand more than once among the packages of the mods folder and
// the parked folder, each with the names it stands under.
std::vector<std::string> doubled_components(const CrashWorld& world) {
  static const std::regex package(R"(^velkaro\.(.+)_([^_]+)\.(mtmod|wotmod)$)");
  std::map<std::string, std::vector<std::string>> seen;
  std::vector<fs::path> folders = {world.mods()};
  if (!world.client_state().empty()) folders.push_back(world.client_state() / "disabled");
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      std::smatch m;
      const std::string name = e.path().filename().native();
      if (std::regex_match(name, m, package)) {
        seen[m[1]].push_back(e.path().lexically_relative(world.client().parent_path()).native());
      }
    }
  }
  std::vector<std::string> doubled;
  for (const auto& [id, names] : seen) {
    if (names.size() > 1) doubled.push_back(fmt::format("{} ({})", id, fmt::join(names, ", ")));
  }
  return doubled;
}

// The calls that make, remove or rename an entry or open a file for writing.
bool changes_entries(const LoggedCall& call) {
  for (const char* kind : {"rename", "link", "symlink", "unlink", "rmdir", "remove", "mkdir", "open", "fopen", "creat"}) {
    if (call.call.starts_with(kind)) return true;
  }
  return false;
}

bool below(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !folder.empty() && !rel.empty() && *rel.begin() != "..";
}

// Of `candidates`, the ones to try: all of them when there are at most 80, else 60
// spread evenly; VELKARO_CRASH_POINTS sets the number.
std::vector<long> chosen_points(const std::vector<long>& candidates) {
  std::size_t cap = test::crash_point_cap(candidates.size() <= 80 ? 0 : 60);
  std::vector<long> out;
  for (long i : test::sample_points(static_cast<long>(candidates.size()), cap)) out.push_back(candidates[i - 1]);
  return out;
}

std::string call_at(const std::vector<LoggedCall>& calls, long n) {
  for (const auto& c : calls) {
    if (c.n == n) return c.call + " " + c.path;
  }
  return "(not logged)";
}

class WorkRecord : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    // A profile saved, the settings changed.
    const CrashWorld& w = *world_;
    Json client = w.client().native();
    w.must(new_service_->url(), "prepare_install", {{"clientPath", client}});
    Json saved = w.must(new_service_->url(), "save_profile", {{"clientPath", client}, {"name", "first"}});
    profile_id_ = saved["profiles"][0]["id"].get<std::string>();
    write_settings(R"({"volume": 3, "extra": true})", R"({"alpha": {"k": 3}, "beta": true})");
    w.save_template("earlier");

    // The new release installed over it, removing the other authors' mods in the mods
    // folder: the newest snapshot holds the earlier packages, settings and those mods.
    w.must(new_service_->url(), "install_modpack",
           install_call_args(w, {"alpha", "beta"}, {w.mods() / "other.author.wotmod", w.mods() / "other.folder"}));
    w.save_template("installed-new");

    // The earlier installation after the game moved on to a new version folder.
    w.load_template("earlier");
    test::write_client_folder(w.client(), {.version = "v.1.37.0.1 #1"});
    w.save_template("moved");
    // The new release's packages with one of them lost, and a snapshot that holds it.
    w.load_template("installed-new");
    w.must(url(), "create_snapshot", client_args(w));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(w.mods(), ec)) {
      if (e.path().filename().native().starts_with("velkaro.alpha_")) fs::remove(e.path());
    }
    w.save_template("missing");
  }

  static Json client_args(const CrashWorld& w, Json more = Json::object()) {
    more["clientPath"] = w.client().native();
    return more;
  }

  static std::string newest_snapshot(const CrashWorld& w) {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(w.client_state() / "backups", ec)) {
      if (fs::exists(e.path() / "snapshot.ini")) ids.insert(e.path().filename().native());
    }
    return ids.empty() ? std::string() : *ids.rbegin();
  }

  const std::string& url() const { return new_service_->url(); }

  Json restore_args() const { return client_args(*world_, {{"id", newest_snapshot(*world_)}}); }

  // Runs create_snapshot, a changing command that settles the client and changes no
  // package; a problem when it does not answer ok.
  void settle(std::vector<std::string>& problems) const {
    auto run = world_->host(url(), {{"create_snapshot", client_args(*world_)}});
    if (run.answers[1]["ok"] != true) {
      problems.push_back("create_snapshot failed: " + run.answers[1].dump() + " " + run.child.err.substr(0, 400));
    }
  }

  // The restore from the template, unkilled and counted, and the states it goes between
  // as the next command leaves them.
  struct Measured {
    std::vector<LoggedCall> calls;
    Digests before, after;
    Digests packages_before, packages_after;
  };

  Measured measure_restore() {
    world_->load_template("installed-new");
    return measure("installed-new", "restore_snapshot", restore_args());
  }

  Measured measure(const std::string& template_name, const std::string& cmd, const Json& args) {
    Measured m;
    std::vector<std::string> problems;
    world_->load_template(template_name);
    settle(problems);
    m.before = client_state(*world_);
    m.packages_before = packages_of(*world_);

    world_->load_template(template_name);
    fs::path log = dir_ / "restore-calls.log";
    fs::remove(log);
    auto run = world_->host(url(), {{cmd, args}}, Fault{.log = log});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1] << run.child.err;
    settle(problems);
    m.after = client_state(*world_);
    m.packages_after = packages_of(*world_);
    m.calls = test::read_calls(log);
    EXPECT_EQ(problems, std::vector<std::string>());
    EXPECT_NE(m.before, m.after) << "the restore changes nothing";
    EXPECT_NE(m.packages_before, m.packages_after) << "the restore changes no package";
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>()) << "the unkilled restore leaves temporary names";
    return m;
  }

  // The restore's calls that change names, from its first change of the client or its
  // state folder to its end.
  std::vector<long> restore_change_calls(const Measured& m) const {
    const fs::path state = world_->client_state();
    long first = test::first_call(m.calls, [&](const LoggedCall& c) {
      return changes_entries(c) && (below(c.path, world_->client()) || below(c.path, state));
    });
    std::vector<long> out;
    for (const auto& c : m.calls) {
      if (first > 0 && c.n >= first && changes_entries(c)) out.push_back(c.n);
    }
    return out;
  }

  // The checks after the settling command: the client whole as one of `allowed`,
  // nothing under a temporary name, each component once.
  std::vector<std::string> check_settled(const std::vector<std::pair<std::string, const Digests*>>& allowed) const {
    std::vector<std::string> problems;
    Digests now = client_state(*world_);
    bool whole = false;
    for (const auto& [name, state] : allowed) whole = whole || now == *state;
    if (!whole) {
      for (const auto& [name, state] : allowed) {
        problems.push_back(fmt::format("not the client {}: {}", name, difference(now, *state)));
      }
    }
    auto leftovers = world_->temporary_leftovers();
    if (!leftovers.empty()) problems.push_back(fmt::format("temporary names left: {}", fmt::join(leftovers, ", ")));
    auto doubled = doubled_components(*world_);
    if (!doubled.empty()) problems.push_back(fmt::format("components in two versions: {}", fmt::join(doubled, "; ")));
    return problems;
  }

  std::string profile_id_;
};

// Each change killed at every call that changes a name and followed by the next changing
// command: the client as before or as after, as a whole, every component once, nothing
// left under a working name.
TEST_F(WorkRecord, KilledChangesAreFinishedOrUndoneByTheNextCommand) {
  struct Case {
    std::string name, template_name, cmd;
    Json args;
  };
  world_->load_template("installed-new");
  const std::vector<Case> cases = {
      // The other changes have their rows in WorkRecordCommands.
      {"restore", "installed-new", "restore_snapshot", restore_args()},
  };
  for (const auto& c : cases) {
    Measured m = measure(c.template_name, c.cmd, c.args);
    ASSERT_FALSE(HasFailure()) << c.name;
    auto candidates = restore_change_calls(m);
    ASSERT_FALSE(candidates.empty()) << c.name;
    auto points = chosen_points(candidates);
    std::size_t faulty = 0;
    for (long n : points) {
      world_->load_template(c.template_name);
      auto run = world_->host(url(), {{c.cmd, c.args}}, n);
      std::vector<std::string> problems;
      if (!run.killed()) problems.push_back("not killed");
      settle(problems);
      for (auto& p : check_settled({{"before", &m.before}, {"after", &m.after}})) problems.push_back(std::move(p));
      if (problems.empty()) continue;
      ++faulty;
      ADD_FAILURE() << fmt::format("{} killed at call {} ({}):\n  {}", c.name, n, call_at(m.calls, n),
                                   fmt::join(problems, "\n  "));
    }
    std::printf("%s then create_snapshot: %zu of %zu change calls, %zu faulty\n", c.name.c_str(), points.size(),
                candidates.size(), faulty);
  }
}

// Killed at each call, then only a fresh start that shows the installation: start-up
// settles a client whose work was cut off, so its packages are the earlier ones or the
// restored ones, each component once.
TEST_F(WorkRecord, KilledRestoreIsSettledAtStartUp) {
  Measured m = measure_restore();
  ASSERT_FALSE(HasFailure());
  auto candidates = restore_change_calls(m);
  ASSERT_FALSE(candidates.empty());
  auto points = chosen_points(candidates);
  std::printf("restore then start-up: %zu of %zu change calls (%ld..%ld), VELKARO_CRASH_POINTS=%zu\n", points.size(),
              candidates.size(), candidates.front(), candidates.back(), points.size());
  std::size_t faulty = 0;
  for (long n : points) {
    world_->load_template("installed-new");
    auto run = world_->host(url(), {{"restore_snapshot", restore_args()}}, n);
    std::vector<std::string> problems;
    if (!run.killed()) problems.push_back("not killed");
    auto started = world_->host(url(), {{"get_installation", client_args(*world_)}});
    if (started.answers[1]["ok"] != true) problems.push_back("get_installation failed: " + started.answers[1].dump());
    Digests packages = packages_of(*world_);
    if (packages != m.packages_before && packages != m.packages_after) {
      problems.push_back("packages neither before the restore: " + difference(packages, m.packages_before));
      problems.push_back("nor after it: " + difference(packages, m.packages_after));
    }
    auto doubled = doubled_components(*world_);
    if (!doubled.empty()) problems.push_back(fmt::format("components in two versions: {}", fmt::join(doubled, "; ")));
    if (problems.empty()) continue;
    ++faulty;
    ADD_FAILURE() << fmt::format("restore killed at call {} ({}), then start-up:\n  {}", n, call_at(m.calls, n),
                                 fmt::join(problems, "\n  "));
  }
  std::printf("restore then start-up: %zu faulty points\n", faulty);
}

// A restore that fails late (EIO on its write of manifest.ini) undoes itself; killed at
// each call of that undo, the next changing command finishes the undo: the client as it
// was before the restore.
TEST_F(WorkRecord, KillInsideTheUndoOfAFailedRestore) {
  Measured m = measure_restore();
  ASSERT_FALSE(HasFailure());
  const fs::path state = world_->client_state();
  // manifest.ini is written whole into a temporary file of the state folder, then
  // renamed over: the last write there before that rename.
  long renamed = test::first_call(m.calls, [&](const LoggedCall& c) {
    return c.call.starts_with("rename") && fs::path(c.path) == state / "manifest.ini";
  });
  long eio = 0;
  for (const auto& c : m.calls) {
    if (c.n < renamed && c.call.starts_with("write") && fs::path(c.path).parent_path() == state) eio = c.n;
  }
  ASSERT_GT(eio, 0) << "the restore writes no manifest.ini";

  // The failed restore, unkilled: its undo is the calls after the failure.
  world_->load_template("installed-new");
  fs::path log = dir_ / "failed-restore-calls.log";
  fs::remove(log);
  auto failed = world_->host(url(), {{"restore_snapshot", restore_args()}}, Fault{.at = eio, .action = "EIO", .log = log});
  ASSERT_NE(failed.answers[1]["ok"], true) << "EIO at " << call_at(m.calls, eio) << " answered ok";
  {
    std::vector<std::string> problems;
    settle(problems);
    for (auto& p : check_settled({{"before the restore", &m.before}})) problems.push_back(std::move(p));
    ASSERT_EQ(problems, std::vector<std::string>()) << "the failed restore, unkilled";
  }
  auto calls = test::read_calls(log);
  std::vector<long> candidates;
  for (const auto& c : calls) {
    if (c.n > eio && changes_entries(c)) candidates.push_back(c.n);
  }
  ASSERT_FALSE(candidates.empty()) << "the failed restore undoes nothing";
  auto points = chosen_points(candidates);
  std::printf("failed restore (EIO at call %ld: %s) killed in its undo: %zu of %zu change calls, VELKARO_CRASH_POINTS=%zu\n",
              eio, call_at(m.calls, eio).c_str(), points.size(), candidates.size(), points.size());
  std::size_t faulty = 0;
  for (long n : points) {
    world_->load_template("installed-new");
    auto run = world_->host(url(), {{"restore_snapshot", restore_args()}},
                            Fault{.at = eio, .action = "EIO", .then_kill = n});
    std::vector<std::string> problems;
    if (!run.killed()) problems.push_back("not killed");
    settle(problems);
    for (auto& p : check_settled({{"before the restore", &m.before}})) problems.push_back(std::move(p));
    if (problems.empty()) continue;
    ++faulty;
    ADD_FAILURE() << fmt::format("failed restore killed in its undo at call {} ({}):\n  {}", n, call_at(calls, n),
                                 fmt::join(problems, "\n  "));
  }
  std::printf("failed restore killed in its undo: %zu faulty points\n", faulty);
}

// The user's own entries named like the manager's working ones: every working name in
// the mods folder, in another author's folder mod and in the copies a snapshot holds, a
// settings folder's siblings and a record's name beside the client's state files. No
// changing command, and no start-up after it, touches them.
TEST_F(WorkRecord, EntriesNamedLikeOursAreNeverTouched) {
  CrashWorld& w = *world_;
  const fs::path configs = w.client() / "mods" / "configs";
  // Each working name as a user's file could be called: a staged, set-aside or fresh
  // entry, an atomic write's temporary file, a migration's old name, the records.
  const std::vector<std::string> working_like = {"x.vrk-old", "x.part", "x.vrk-new", ".tmpAbC123.vrk-tmp", "x.vrk-mig",
                                                 "work.vrk-record", "work.vrk-done", "snapshot.vrk-record",
                                                 "snapshot.vrk-done"};
  // The same names as they would stand for the mod pack's own packages.
  const std::vector<std::string> package_like = {"velkaro.alpha_1.0.mtmod.vrk-old", "velkaro.alpha_1.0.mtmod.part",
                                                 "velkaro.beta_1.0.mtmod.vrk-new", "velkaro.mine.mtmod.vrk-mig"};
  // Where each goes, found anew in each template, since its snapshots differ; with the
  // entries that have contents of their own, folders among them.
  auto planted = [&] {
    std::map<fs::path, std::string> files;
    std::vector<fs::path> folders = {w.mods(), w.mods() / "other.folder"};
    std::error_code ec;
    for (const auto& snapshot : fs::directory_iterator(w.client_state() / "backups", ec)) {
      for (const char* part : {"configs", "removed/other.folder"}) {
        if (fs::is_directory(snapshot.path() / part)) folders.push_back(snapshot.path() / part);
      }
    }
    for (const auto& folder : folders) {
      for (const auto& name : working_like) files[folder / name] = "the user's " + (folder / name).native();
    }
    for (const auto& name : package_like) files[w.mods() / name] = "the user's own " + name;
    files[configs / "velkaro.vrk-old" / "notes.txt"] = "the user's old settings";
    files[configs / "velkaro.vrk-new" / "draft.json"] = R"({"draft": true})";
    files[w.mods() / "other.folder" / "x.xml"] = "<x/>";
    files[w.mods() / "other.folder" / "x.xml.vrk-tmp"] = "<x draft='yes'/>";
    files[w.mods() / "other.folder" / "velkaro.alpha_1.0.mtmod.part"] = "another author's part file";
    files[w.mods() / "velkaro.vrk-old-1" / "keep.txt"] = "a folder of the user's";
    files[w.client_state() / "manifest.ini.vrk-old"] = "a manifest kept by hand";
    return files;
  };
  auto contents = [&](const std::map<fs::path, std::string>& files) {
    Digests out;
    for (const auto& [path, bytes] : files) {
      std::error_code ec;
      out[path.lexically_relative(w.work()).native()] = fs::is_regular_file(path, ec) ? test::read_file(path) : "(gone)";
    }
    return out;
  };
  // A temporary name is the user's when each of its temporary parts is one of the planted
  // names: a planted entry, or a snapshot's copy of one that a restore brought back.
  auto users_names = [&](const std::map<fs::path, std::string>& files) {
    std::set<std::string> out;
    for (const auto& [path, bytes] : files) {
      for (const auto& part : path.lexically_relative(w.work())) {
        if (test::is_temporary_name(part.native())) out.insert(part.native());
      }
    }
    return out;
  };

  struct Command {
    std::string name;
    std::string cmd;
    std::function<Json()> args;
    std::string template_name = "earlier";
    // Removes the client's state folder, and what the user put there with it.
    bool removes_state = false;
  };
  auto toggle = [&](const char* id, bool enabled) {
    return [&w, id, enabled] { return client_args(w, {{"componentId", id}, {"enabled", enabled}}); };
  };
  auto uninstall = [&](bool restore) {
    return [&w, restore] { return Json{{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", restore}}}}; };
  };
  const std::vector<Command> commands = {
      {"install", "install_modpack", [&] { return install_call_args(w, {"alpha", "beta"}); }},
      {"toggle off", "set_component_enabled", toggle("delta", false)},
      {"toggle on", "set_component_enabled", toggle("beta", true)},
      {"restore", "restore_snapshot", [&] { return client_args(w, {{"id", newest_snapshot(w)}}); }},
      {"restore with removed mods", "restore_snapshot", [&] { return client_args(w, {{"id", newest_snapshot(w)}}); },
       "installed-new"},
      {"activate profile", "activate_profile", [&] { return client_args(w, {{"id", profile_id_}}); }},
      {"save profile", "save_profile", [&] { return client_args(w, {{"name", "third"}}); }},
      {"update", "update_modpack", [&] { return client_args(w); }},
      {"snapshot", "create_snapshot", [&] { return client_args(w); }},
      {"migration", "migrate_modpack", [&] { return client_args(w); }, "moved"},
      {"restore missing", "restore_missing", [&] { return client_args(w); }, "missing"},
      {"uninstall with restore", "uninstall_modpack", uninstall(true), "earlier", true},
      {"uninstall", "uninstall_modpack", uninstall(false), "installed-new", true},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    w.load_template(c.template_name);
    const auto files = planted();
    // Every template holds a snapshot with a copy of the settings folder.
    ASSERT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& f) {
      return below(f.first, w.client_state() / "backups");
    }));
    for (const auto& [path, bytes] : files) test::write_file(path, bytes);
    Digests before = contents(files);
    auto run = w.host(url(), {{c.cmd, c.args()}});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1] << run.child.err.substr(0, 300);
    // A start-up of the manager after it: its clean-up is of its own folders only.
    w.host(url(), {});
    Digests after = contents(files);
    if (c.removes_state) {
      std::erase_if(before, [](const auto& e) { return e.first.starts_with("state/"); });
      std::erase_if(after, [](const auto& e) { return e.first.starts_with("state/"); });
    }
    EXPECT_TRUE(after == before) << c.name << " touched the user's entries: " << difference(after, before);
    const auto users = users_names(files);
    std::vector<std::string> left;
    for (auto& path : w.temporary_leftovers()) {
      bool theirs = true;
      for (const auto& part : fs::path(path)) {
        if (test::is_temporary_name(part.native()) && !users.contains(part.native())) theirs = false;
      }
      if (!theirs) left.push_back(std::move(path));
    }
    EXPECT_TRUE(left.empty()) << c.name << " left temporary names: " << fmt::format("{}", fmt::join(left, ", "));
  }
}

// The other changing commands, each killed at its calls and then settled by a neutral
// changing command (create_snapshot) or by a fresh start alone: the client whole as
// before the command or as after it. Settling by the same command again would finish a
// half-done change and hide it.
class WorkRecordCommands : public WorkRecord {
 protected:
  struct Case {
    std::string name;
    std::string template_name;
    std::string cmd;
    std::function<Json()> args;
    // A whole state the command passes through (an uninstall restores first, then
    // removes the mod pack): the request that leaves it.
    std::function<std::pair<std::string, Json>()> middle = {};
    // A folder the game makes itself, passed over when it stands empty.
    std::string empty_folder = {};
  };

  std::vector<Case> cases() {
    const CrashWorld& w = *world_;
    auto toggle = [&w](const char* id, bool enabled) {
      return [&w, id, enabled] { return client_args(w, {{"componentId", id}, {"enabled", enabled}}); };
    };
    return {
        {"toggle off", "earlier", "set_component_enabled", toggle("delta", false)},
        {"toggle on", "earlier", "set_component_enabled", toggle("beta", true)},
        {"update", "earlier", "update_modpack", [&w] { return client_args(w); }},
        {"reinstall", "earlier", "install_modpack", [&w] { return install_call_args(w, {"alpha", "beta"}); }},
        {"migration", "moved", "migrate_modpack", [&w] { return client_args(w); }, {}, "client/mods/1.37.0.1"},
        {"restore missing", "missing", "restore_missing", [&w] { return client_args(w); }},
        {"activate profile", "earlier", "activate_profile", [this, &w] { return client_args(w, {{"id", profile_id_}}); }},
        {"uninstall with restore", "installed-new", "uninstall_modpack",
         [&w] { return Json{{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", true}}}}; },
         [&w] { return std::pair<std::string, Json>("restore_snapshot", client_args(w, {{"id", newest_snapshot(w)}})); }},
    };
  }

  Digests middle_;

  // The checks of check_settled, with the case's middle state and its empty folder.
  std::vector<std::string> check_case(const Case& c, const Measured& m, bool undone_only) {
    if (!c.empty_folder.empty()) {
      const fs::path folder = world_->client() / fs::path(c.empty_folder).lexically_relative("client");
      std::error_code ec;
      if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
    }
    std::vector<std::pair<std::string, const Digests*>> allowed = {{"before", &m.before}};
    if (!undone_only) {
      allowed.push_back({"after", &m.after});
      if (c.middle) allowed.push_back({"between", &middle_});
    }
    return check_settled(allowed);
  }

  Measured measure(const Case& c) {
    Measured m;
    std::vector<std::string> problems;
    world_->load_template(c.template_name);
    settle(problems);
    m.before = client_state(*world_);
    world_->load_template(c.template_name);
    fs::path log = dir_ / "calls.log";
    fs::remove(log);
    auto run = world_->host(url(), {{c.cmd, c.args()}}, Fault{.log = log});
    EXPECT_EQ(run.answers[1]["ok"], true) << c.name << ": " << run.answers[1] << " " << run.child.err.substr(0, 600)
                                          << (run.child.timed_out ? " (timed out)" : "");
    settle(problems);
    m.after = client_state(*world_);
    m.calls = test::read_calls(log);
    if (c.middle) {
      world_->load_template(c.template_name);
      auto [cmd, args] = c.middle();
      auto between = world_->host(url(), {{cmd, args}});
      EXPECT_EQ(between.answers[1]["ok"], true) << c.name << ": " << between.answers[1];
      settle(problems);
      middle_ = client_state(*world_);
    }
    EXPECT_EQ(problems, std::vector<std::string>()) << c.name;
    EXPECT_NE(m.before, m.after) << c.name << " changes nothing";
    EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>()) << c.name << ", unkilled";
    return m;
  }

  // Each case killed at each of its change calls, then `then` run; the client checked.
  void sweep(const std::string& then, const std::string& only) {
    std::size_t faulty = 0;
    for (const auto& c : cases()) {
      if (c.name != only) continue;
      Measured m = measure(c);
      auto candidates = restore_change_calls(m);
      if (candidates.empty()) {
        ADD_FAILURE() << c.name << ": no change calls";
        continue;
      }
      auto points = chosen_points(candidates);
      std::printf("%s then %s: %zu of %zu change calls\n", c.name.c_str(), then.c_str(), points.size(),
                  candidates.size());
      for (long n : points) {
        world_->load_template(c.template_name);
        auto run = world_->host(url(), {{c.cmd, c.args()}}, n);
        std::vector<std::string> problems;
        if (!run.killed()) problems.push_back("not killed");
        if (then == "create_snapshot") {
          settle(problems);
        } else {
          auto started = world_->host(url(), {{"get_installation", client_args(*world_)}});
          if (started.answers[1]["ok"] != true) problems.push_back("get_installation failed: " + started.answers[1].dump());
        }
        for (auto& p : check_case(c, m, false)) problems.push_back(std::move(p));
        if (problems.empty()) continue;
        ++faulty;
        ADD_FAILURE() << fmt::format("{} killed at call {} ({}), then {}:\n  {}", c.name, n, call_at(m.calls, n), then,
                                     fmt::join(problems, "\n  "));
      }
    }
    std::printf("then %s: %zu faulty points\n", then.c_str(), faulty);
  }
};

#define SWEEP(Name, text)                                                                  \
  TEST_F(WorkRecordCommands, Name##KilledThenTheNextCommand) { sweep("create_snapshot", text); } \
  TEST_F(WorkRecordCommands, Name##KilledThenStartUp) { sweep("start-up", text); }
SWEEP(ToggleOff, "toggle off")
SWEEP(ToggleOn, "toggle on")
SWEEP(Update, "update")
SWEEP(Reinstall, "reinstall")
SWEEP(Migration, "migration")
SWEEP(RestoreMissing, "restore missing")
SWEEP(ActivateProfile, "activate profile")
#undef SWEEP
// The uninstall restores, then removes the mod pack: killed in its removal (the packages,
// the parked folder), the next command or a start finishes the removal.
TEST_F(WorkRecordCommands, UninstallWithRestoreKilledThenTheNextCommand) { sweep("create_snapshot", "uninstall with restore"); }
TEST_F(WorkRecordCommands, UninstallWithRestoreKilledThenStartUp) { sweep("start-up", "uninstall with restore"); }

// A change that fails late (EIO or ENOSPC at its last write in the state folder before
// manifest.ini is renamed in) undoes itself; killed at each call of that undo, the next
// changing command finishes the undo: the client as it was.
TEST_F(WorkRecordCommands, KillInsideTheUndoOfAFailedChange) {
  const fs::path state_name = "manifest.ini";
  std::size_t faulty = 0;
  for (const auto& c : cases()) {
    Measured m = measure(c);
    const fs::path state = world_->client_state();
    long renamed = test::first_call(m.calls, [&](const LoggedCall& call) {
      return call.call.starts_with("rename") && fs::path(call.path) == state / state_name;
    });
    long failing = 0;
    for (const auto& call : m.calls) {
      if (call.n < renamed && call.call.starts_with("write") && fs::path(call.path).parent_path() == state) failing = call.n;
    }
    if (failing == 0) {
      std::printf("%s: writes no manifest.ini\n", c.name.c_str());
      continue;
    }
    for (const char* action : {"EIO", "ENOSPC"}) {
      world_->load_template(c.template_name);
      fs::path log = dir_ / "failed.log";
      fs::remove(log);
      auto failed = world_->host(url(), {{c.cmd, c.args()}}, Fault{.at = failing, .action = action, .log = log});
      if (failed.answers[1]["ok"] == true) {
        std::printf("%s: %s at %s answered ok\n", c.name.c_str(), action, call_at(m.calls, failing).c_str());
        continue;
      }
      {
        std::vector<std::string> problems;
        settle(problems);
        for (auto& p : check_case(c, m, true)) problems.push_back(std::move(p));
        EXPECT_EQ(problems, std::vector<std::string>()) << c.name << " failed by " << action << ", unkilled";
      }
      auto calls = test::read_calls(log);
      std::vector<long> candidates;
      for (const auto& call : calls) {
        if (call.n > failing && changes_entries(call)) candidates.push_back(call.n);
      }
      auto points = chosen_points(candidates);
      std::printf("%s, %s at %ld, killed in its undo: %zu of %zu calls\n", c.name.c_str(), action, failing,
                  points.size(), candidates.size());
      for (long n : points) {
        world_->load_template(c.template_name);
        auto run = world_->host(url(), {{c.cmd, c.args()}}, Fault{.at = failing, .action = action, .then_kill = n});
        std::vector<std::string> problems;
        if (!run.killed()) problems.push_back("not killed");
        settle(problems);
        for (auto& p : check_case(c, m, true)) problems.push_back(std::move(p));
        if (problems.empty()) continue;
        ++faulty;
        ADD_FAILURE() << fmt::format("{} failed by {} at call {}, killed in its undo at call {} ({}):\n  {}", c.name,
                                     action, failing, n, call_at(calls, n), fmt::join(problems, "\n  "));
      }
    }
  }
  std::printf("killed in undos: %zu faulty points\n", faulty);
}

// A record file that is damaged or not a file, or that names places outside the client
// and its state folder: the next start or changing command keeps it aside (the command
// goes on, or answers the refusal once) or settles what the record truly holds, never
// blocks, never follows a link out and never removes anything outside.
TEST_F(WorkRecord, DamagedOrForeignRecordsHarmNothing) {
  CrashWorld& w = *world_;
  const fs::path outside = dir_ / "outside";
  const fs::path victim = outside / "victim.txt";
  const fs::path user_mod = w.mods() / "other.author.wotmod";
  auto word = [](const fs::path& p) {
    std::string out;
    for (char c : p.native()) out += (c == ' ' || c == '%') ? fmt::format("%{:02X}", c) : std::string(1, c);
    return out;
  };
  auto step = [&](const char* op, const fs::path& folder, const fs::path& within, const std::string& name) {
    return fmt::format("{} {} {} {} - 0\n", op, word(folder), word(within), name);
  };
  const std::string header = "velkaro-work 1\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path& state)> plant;
    // Whether the command may answer ok (the record holds nothing to refuse).
    bool may_succeed = false;
  };
  const std::vector<Case> table = {
      {"a FIFO as the record", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "work.vrk-record").c_str(), 0644), 0); }},
      {"a FIFO as the done record", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "work.vrk-done").c_str(), 0644), 0); }},
      {"a folder as the record", [](const fs::path& s) { test::write_file(s / "work.vrk-record" / "inner.txt", "x"); }},
      {"an oversized record",
       [&](const fs::path& s) {
         test::write_file(s / "work.vrk-record", header);
         fs::resize_file(s / "work.vrk-record", 300ull * 1024 * 1024);
       }},
      {"garbage lines", [&](const fs::path& s) { test::write_file(s / "work.vrk-record", header + "what is this\n\x01\x02\n"); }},
      {"no header", [&](const fs::path& s) { test::write_file(s / "work.vrk-record", step("make", w.mods(), w.client(), "other.author.wotmod")); }},
      {"a torn last line",
       [&](const fs::path& s) {
         std::string line = step("make", w.mods(), w.client(), "other.author.wotmod");
         test::write_file(s / "work.vrk-record", header + line.substr(0, line.size() - 1));
       },
       true},
      {"a record linked to one outside",
       [&](const fs::path& s) {
         test::write_file(outside / "record", header + step("make", w.mods(), w.client(), "other.author.wotmod"));
         fs::create_symlink(outside / "record", s / "work.vrk-record");
       }},
      {"a done record linked to one outside",
       [&](const fs::path& s) {
         test::write_file(outside / "record", header + step("stage", w.mods(), w.client(), "other.author.wotmod"));
         fs::create_symlink(outside / "record", s / "work.vrk-done");
       }},
      {"a step outside the client and the state folder",
       [&](const fs::path& s) { test::write_file(s / "work.vrk-record", header + step("make", outside, outside, "victim.txt")); }},
      {"a done step outside the client and the state folder",
       [&](const fs::path& s) { test::write_file(s / "work.vrk-done", header + step("stage", outside, outside, "victim.txt")); }},
      {"a step rooted at / ",
       [&](const fs::path& s) { test::write_file(s / "work.vrk-record", header + step("make", outside, "/", "victim.txt")); }},
      // A folder that a link leads out of the client holds nothing of the change's: the
      // step is passed over, never followed, and the client is not blocked by it.
      {"a step through a link in the client",
       [&](const fs::path& s) {
         fs::create_directory_symlink(outside, w.mods() / "linked");
         test::write_file(s / "work.vrk-record", header + step("make", w.mods() / "linked", w.client(), "victim.txt"));
       },
       true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    w.load_template("earlier");
    fs::remove_all(outside);
    test::write_file(victim, "not the manager's");
    const fs::path state = w.client_state();
    ASSERT_FALSE(state.empty());
    c.plant(state);
    if (HasFatalFailure()) return;
    for (const char* then : {"create_snapshot", "get_installation"}) {
      auto run = w.host(url(), {{then, client_args(w)}});
      EXPECT_FALSE(run.child.timed_out) << then << " blocked";
      const Json& answer = run.answers[1];
      if (std::string(then) == "create_snapshot" && !c.may_succeed) {
        EXPECT_TRUE(answer["ok"] == true || answer["error"]["code"] == "invalid_data") << then << ": " << answer;
        bool kept = false;
        for (const auto& e : fs::directory_iterator(state)) kept = kept || e.path().native().ends_with(".vrk-damaged");
        EXPECT_TRUE(kept) << "the record is not kept aside";
      }
      EXPECT_TRUE(fs::exists(victim) && test::read_file(victim) == "not the manager's") << then << " removed " << victim;
      EXPECT_TRUE(fs::exists(user_mod)) << then << " removed another author's mod";
    }
  }
}

// The parked folder on a disk of its own: a toggle moves each package by a checked copy
// and the removal of its source. Killed between the two (either way), the next changing
// command leaves the package in one folder only, whole.
TEST_F(WorkRecord, ToggleAcrossDisksKilledBetweenCopyAndRemoval) {
  CrashWorld& w = *world_;
  w.load_template("earlier");
  auto disk = test::SmallDisk::mount(w.client_state() / "disabled", 64 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Case {
    const char* id;
    bool enabled;
    // The folder the package leaves.
    fs::path from;
  };
  const std::vector<Case> table = {{"delta", false, w.mods()}, {"beta", true, w.client_state() / "disabled"}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.id);
    const Json args = client_args(w, {{"componentId", c.id}, {"enabled", c.enabled}});
    const Json back = client_args(w, {{"componentId", c.id}, {"enabled", !c.enabled}});
    const Digests before = packages_of(w);
    fs::path log = dir_ / "toggle.log";
    fs::remove(log);
    auto counted = w.host(url(), {{"set_component_enabled", args}}, Fault{.log = log});
    ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
    const Digests after = packages_of(w);
    auto calls = test::read_calls(log);
    long removal = test::first_call(calls, [&](const LoggedCall& call) {
      fs::path p(call.path);
      return call.call.starts_with("unlink") && below(p, c.from) &&
             p.filename().native().starts_with(std::string("velkaro.") + c.id + "_");
    });
    ASSERT_GT(removal, 0) << "no removal of a moved source";
    w.must(url(), "set_component_enabled", back);
    ASSERT_EQ(packages_of(w), before);

    auto run = w.host(url(), {{"set_component_enabled", args}}, removal);
    EXPECT_TRUE(run.killed());
    std::vector<std::string> problems;
    settle(problems);
    Digests now = packages_of(w);
    if (now != before && now != after) problems.push_back("packages neither before nor after: " + difference(now, before));
    auto doubled = doubled_components(w);
    if (!doubled.empty()) problems.push_back(fmt::format("components in two versions: {}", fmt::join(doubled, "; ")));
    EXPECT_EQ(problems, std::vector<std::string>()) << "killed at call " << removal << " (" << call_at(calls, removal) << ")";
    // Back to where the next row starts.
    if (packages_of(w) != before) w.host(url(), {{"set_component_enabled", back}});
  }
}

// An uninstall killed right after its removal's record reached the commit point, before
// its first removal; then, before the next start or changing command, the user's own
// entries take the names the record holds. The settling finishes the removal as the
// uninstall would have made it: what an unkilled uninstall leaves (a file under a
// library's name that is not the library, a folder or FIFO under a package's name, a
// configuration folder that a link leads out of the client) stays, and the uninstall run
// again goes through.
TEST_F(WorkRecord, KilledUninstallSettlingLeavesEntriesThatTookTheRecordedNames) {
  CrashWorld& w = *world_;
  w.load_template("installed-new");
  const fs::path state = w.client_state();
  // One of the manager's libraries, intact, on the manifest.
  const fs::path library = w.mods() / "lib.one_1.0.wotmod";
  test::write_file(library, "library one");
  {
    auto manifest = read_manifest(state);
    ASSERT_TRUE(manifest && *manifest);
    (*manifest)->dependencies.push_back({"one", "lib.one_1.0.wotmod", *fsx::sha256_file(library), false});
    ASSERT_TRUE(write_manifest(state, **manifest));
  }
  w.save_template("with-library");
  const Json uninstall = {{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", false}, {"removeConfig", true}}}};

  fs::path log = dir_ / "uninstall.log";
  fs::remove(log);
  auto counted = w.host(url(), {{"uninstall_modpack", uninstall}}, Fault{.log = log});
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  ASSERT_FALSE(fs::exists(library)) << "the uninstall keeps the library";
  auto calls = test::read_calls(log);
  long commit = test::first_call(calls, [](const LoggedCall& c) {
    return c.call.starts_with("rename") && c.path.ends_with("/work.vrk-done");
  });
  ASSERT_GT(commit, 0) << "no commit of the removal's record";
  long first_removal = test::first_call(calls, [&](const LoggedCall& c) { return c.n > commit && changes_entries(c); });
  ASSERT_GT(first_removal, 0);
  std::printf("killed at call %ld (%s), after the commit at %ld\n", first_removal, call_at(calls, first_removal).c_str(),
              commit);

  const fs::path outside = dir_ / "outside";
  const fs::path configs = w.client() / "mods" / "configs";
  auto package = [&](const std::string& id) {
    for (const auto& e : fs::directory_iterator(w.mods())) {
      if (e.path().filename().native().starts_with("velkaro." + id + "_")) return e.path();
    }
    ADD_FAILURE() << "no package of " << id;
    return w.mods() / ("velkaro." + id + "_missing.mtmod");
  };
  struct Case {
    std::string name;
    // Plants the user's entries; answers the ones that must stay.
    std::function<std::vector<fs::path>()> plant;
  };
  const std::vector<Case> table = {
      {"a user's file under the library's name",
       [&] {
         test::write_file(library, "the user's own build of the library");
         return std::vector<fs::path>{library};
       }},
      {"a user's folder under a package's name",
       [&] {
         fs::path p = package("alpha");
         fs::remove(p);
         test::write_file(p / "notes.txt", "the user's notes");
         return std::vector<fs::path>{p / "notes.txt"};
       }},
      {"a FIFO under a package's name",
       [&] {
         fs::path p = package("gamma");
         fs::remove(p);
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
         return std::vector<fs::path>{p};
       }},
      {"the configs folder a link to the user's folder outside the client",
       [&] {
         test::write_file(outside / "velkaro" / "keep.txt", "the user's own settings");
         fs::rename(configs, w.client() / "res_mods" / "configs.moved");
         fs::create_directory_symlink(outside, configs);
         return std::vector<fs::path>{outside / "velkaro" / "keep.txt"};
       }},
      {"the parked folder a link to the user's folder",
       [&] {
         test::write_file(outside / "kept.txt", "the user's file");
         fs::remove_all(state / "disabled");
         fs::create_directory_symlink(outside, state / "disabled");
         return std::vector<fs::path>{outside / "kept.txt"};
       }},
  };
  auto content = [](const fs::path& p) -> std::string {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return "(gone)";
    return fs::is_fifo(st) ? "(fifo)" : test::read_file(p);
  };
  for (const auto& c : table) {
    // The unkilled uninstall, planted first: what it leaves.
    {
      SCOPED_TRACE(c.name + ", unkilled");
      w.load_template("with-library");
      fs::remove_all(outside);
      const auto kept = c.plant();
      std::map<fs::path, std::string> before;
      for (const auto& p : kept) before[p] = content(p);
      auto run = w.host(url(), {{"uninstall_modpack", uninstall}});
      ASSERT_EQ(run.answers[1]["ok"], true) << run.answers[1];
      for (const auto& p : kept) ASSERT_EQ(content(p), before[p]) << "the unkilled uninstall removes " << p;
    }
    for (const char* then : {"get_installation", "create_snapshot"}) {
      SCOPED_TRACE(c.name + ", killed, then " + then);
      w.load_template("with-library");
      fs::remove_all(outside);
      auto run = w.host(url(), {{"uninstall_modpack", uninstall}}, first_removal);
      ASSERT_TRUE(run.killed());
      ASSERT_TRUE(fs::exists(state / "work.vrk-done")) << "no committed record left by the kill";
      const auto kept = c.plant();
      std::map<fs::path, std::string> before;
      for (const auto& p : kept) before[p] = content(p);
      auto next = w.host(url(), {{then, client_args(w)}});
      for (const auto& p : kept) {
        EXPECT_EQ(content(p), before[p]) << then << " (answered " << next.answers[1].dump().substr(0, 200) << ")";
      }
      auto again = w.host(url(), {{"uninstall_modpack", uninstall}});
      EXPECT_EQ(again.answers[1]["ok"], true) << "the uninstall run again: " << again.answers[1];
      for (const auto& p : kept) EXPECT_EQ(content(p), before[p]) << "the uninstall run again";
    }
  }
}

// The uninstall's removal failing (EIO, or a disk that fills) at each of its calls after
// the record's commit point: the uninstall stands and answers ok, and what it could not
// remove then (the state folder kept with its record) the next start finishes, so the
// client is as a whole uninstall leaves it.
TEST_F(WorkRecord, UninstallRemovalFailingAfterItsCommitIsFinishedByTheNextCommand) {
  CrashWorld& w = *world_;
  const Json uninstall = {{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", false}, {"removeConfig", true}}}};
  w.load_template("installed-new");
  fs::path log = dir_ / "uninstall.log";
  fs::remove(log);
  auto counted = w.host(url(), {{"uninstall_modpack", uninstall}}, Fault{.log = log});
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  const Digests after = client_state(w);
  auto calls = test::read_calls(log);
  long commit = test::first_call(calls, [](const LoggedCall& c) {
    return c.call.starts_with("rename") && c.path.ends_with("/work.vrk-done");
  });
  ASSERT_GT(commit, 0);
  std::size_t tried = 0;
  for (const auto& call : calls) {
    if (call.n <= commit) continue;
    // The record's own removal once all is through, and the state folder's: their
    // failure leaves nothing of the mod pack.
    if (call.path.find("/work.vrk-done") != std::string::npos ||
        (!below(call.path, w.client()) && !below(call.path, w.client_state()))) {
      continue;
    }
    for (const char* action : {"EIO", "ENOSPC"}) {
      SCOPED_TRACE(fmt::format("{} at call {} ({})", action, call.n, call_at(calls, call.n)));
      w.load_template("installed-new");
      auto run = w.host(url(), {{"uninstall_modpack", uninstall}}, Fault{.at = call.n, .action = action});
      std::vector<std::string> problems;
      if (run.answers[1]["ok"] != true) problems.push_back("answered an error for an uninstall that stands");
      if (!w.client_state().empty()) {
        w.host(url(), {{"get_installation", {{"clientPath", w.client().native()}}}});
        if (!w.client_state().empty()) problems.push_back("the next start kept the state folder");
      }
      Digests now = client_state(w);
      if (now != after) problems.push_back("not the uninstalled client: " + difference(now, after));
      const fs::path state = w.client_state();
      if (!state.empty() && (fs::exists(state / "work.vrk-done") || fs::exists(state / "work.vrk-record"))) {
        problems.push_back("a record is left");
      }
      EXPECT_EQ(problems, std::vector<std::string>()) << run.answers[1].dump().substr(0, 300);
      ++tried;
    }
  }
  std::printf("%zu faulted runs after the commit at %ld\n", tried, commit);
}

// A snapshot where a link that leads nowhere stands on the way to one of its parts: the
// part is missing, as with a link to a missing folder, and the snapshot is taken.
TEST_F(WorkRecord, SnapshotTakesAPartBehindABrokenLinkAsMissing) {
  CrashWorld& w = *world_;
  const fs::path configs = w.client() / "mods" / "configs";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> table = {
      {"a link to a missing folder", [&] { fs::create_directory_symlink(dir_ / "nowhere", configs); }},
      {"a link to itself", [&] { fs::create_directory_symlink(configs, configs); }},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    w.load_template("installed-new");
    fs::remove_all(configs);
    c.plant();
    auto run = w.host(url(), {{"create_snapshot", client_args(w)}});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1];
  }
}

}  // namespace
}  // namespace velkaro

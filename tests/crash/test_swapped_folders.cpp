// Folders (and files) that a command works in swapped for links to a decoy in the middle
// of the command: the command is paused by the preloaded counter before one of its file
// calls (reads and listings counted too), the entries are swapped, and it goes on, for
// each call of a counted run (or an even sample of them). Whatever call the swap meets,
// nothing in the decoy is written, renamed or removed, nothing of it is read in, and the
// command answers ok or a coded error. The primitives that no command reaches in the form
// swept here run in velkaro-swap-probe.
//
// VELKARO_CRASH_POINTS=N caps the points tried per case (default 60), "all" tries every one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fsx/working_names.h"
#include "json/json_io.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Fault;
using test::SwapSweep;

constexpr const char* kMovedVersion = "v.1.37.0.1 #1";

// A tree of `folders` folders with `files` files each, every file `length` bytes long.
void write_tree(const fs::path& root, int folders, int files, std::size_t length) {
  for (int f = 0; f < folders; ++f) {
    for (int i = 0; i < files; ++i) {
      test::write_file(root / ("d" + std::to_string(f)) / ("f" + std::to_string(i)), std::string(length, 'x'));
    }
  }
}

std::size_t files_below(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& [path, digest] : test::tree_digests(root)) {
    if (digest != "dir" && !digest.starts_with("link:")) ++n;
  }
  return n;
}

// The first entry of a folder, by name; the folder itself when it is empty.
fs::path first_entry(const fs::path& folder) {
  auto names = test::entry_names(folder);
  return names.empty() ? folder : folder / names.front();
}

// The answer of a probe run: its one line.
Json probe_answer(const test::ChildResult& result) {
  auto lines = test::split_lines(result.out);
  Json answer = lines.empty() ? Json() : Json::parse(lines.front(), nullptr, false);
  if (!answer.is_object()) ADD_FAILURE() << "the probe gave no answer: " << result.out << result.err;
  return answer;
}

class SwappedFolders : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases(release_adding_gamma());
    install_earlier_release();
    CrashWorld& w = *world_;
    const Json client = w.client().native();
    w.save_template("earlier");

    // The new release installed over it, removing the other authors' mods in the mods
    // folder: the newest snapshot holds the earlier state and those mods.
    w.load_template("earlier");
    w.must(url(), "prepare_install", {{"clientPath", client}});
    w.must(url(), "install_modpack",
           install_call_args(w, {"alpha", "beta"}, {w.mods() / "other.author.wotmod", w.mods() / "other.folder"}));
    w.save_template("installed-new");

    // Then one installed package gone, which a snapshot holds.
    w.must(url(), "create_snapshot", {{"clientPath", client}});
    fs::remove(w.mods() / "velkaro.alpha_1.1.mtmod");
    w.save_template("missing");

    // The earlier installation after the game moved to a new version folder.
    w.load_template("earlier");
    test::write_client_folder(w.client(), {.version = kMovedVersion});
    w.save_template("moved");

    // The game's web cache in the profile folder beside the roaming root.
    w.load_template("earlier");
    test::write_file(profile() / "preferences.xml", "<x/>");
    write_tree(cache(), 5, 10, 10);
    w.save_template("cache");
  }

  const std::string& url() const { return new_service_->url(); }
  fs::path profile() const { return world_->work() / "Lesta" / "MirTankov"; }
  fs::path cache() const { return profile() / "web_cache"; }
  fs::path configs() const { return world_->client() / "mods" / "configs" / "velkaro"; }
  fs::path parked() const { return world_->client_state() / "disabled"; }
  fs::path newest_snapshot() const {
    auto ids = test::entry_names(world_->client_state() / "backups");
    return ids.empty() ? fs::path() : world_->client_state() / "backups" / ids.back();
  }

  // A check that every package of a template's mods and parked folders is still whole in
  // the client or the parked folder (or set aside there by the swap).
  std::function<void(long, const Json&)> keeps_every_package(const std::string& template_name) {
    world_->load_template(template_name);
    std::set<std::string> packages;
    for (const fs::path& folder : {world_->mods(), parked()}) {
      for (const auto& [path, digest] : test::tree_digests(folder)) {
        if (path.ends_with(".mtmod")) packages.insert(digest);
      }
    }
    return [this, packages](long, const Json&) {
      std::set<std::string> found;
      for (const fs::path& place : {world_->client(), parked(), fs::path(parked().native() + ".aside")}) {
        for (const auto& [path, digest] : test::tree_digests(place)) found.insert(digest);
      }
      for (const auto& digest : packages) EXPECT_TRUE(found.contains(digest)) << "a package is lost: " << digest;
    };
  }

  // One host command from a template, the entries swapped at each call.
  void sweep(const std::string& name, const std::string& template_name, const std::string& cmd, const Json& args,
             const std::vector<fs::path>& entries, fs::path decoy = {},
             std::function<void(long, const Json&)> check = nullptr,
             std::function<bool(const std::string&)> every_call_on = nullptr) {
    test::sweep_swaps({.name = name,
                       .entries = entries,
                       .decoy = decoy.empty() ? dir_ / "decoy" : decoy,
                       .checked = world_->work(),
                       .reset = [this, template_name] { world_->load_template(template_name); },
                       .run = [this, cmd, args](const Fault& fault) {
                         auto run = world_->host(url(), {{cmd, args}}, fault);
                         if (!run.answers.contains(1)) {
                           ADD_FAILURE() << cmd << " gave no answer, exit " << run.child.exit_status
                                         << (run.child.timed_out ? ", timed out: " : ": ") << run.child.err.substr(0, 600);
                         }
                         return run.answers[1];
                       },
                       .check = std::move(check),
                       .every_call_on = std::move(every_call_on)},
                      dir_ / "swaps");
  }

  // A folder like the game client, with a file under each name of it but Tanki.exe: no
  // game lives there.
  fs::path game_decoy() {
    const fs::path decoy = dir_ / "game-decoy";
    for (const auto& [path, digest] : test::tree_digests(world_->client())) {
      if (digest == "dir" || digest.starts_with("link:") || fs::path(path).filename() == "Tanki.exe") continue;
      for (const char* suffix : {"", ".part", ".vrk-old"}) test::write_file(decoy / (path + suffix), "decoy " + path + suffix);
    }
    return decoy;
  }

  Json client_args(Json more = Json::object()) const {
    more["clientPath"] = world_->client().native();
    return more;
  }

  // One host command's answer with the counter; none when the host was killed first.
  Json answer_of(const std::string& cmd, const Json& args, const Fault& fault) const {
    auto run = world_->host(url(), {{cmd, args}}, fault);
    return run.answers.contains(1) ? run.answers[1] : Json();
  }

  // A probe's primitive on what `set_up` leaves below `root`, the entries swapped at each call.
  void sweep_probe(const std::string& name, const fs::path& root, const std::vector<std::string>& argv,
                   const std::function<void()>& set_up, const std::vector<fs::path>& entries) {
    test::sweep_swaps({.name = name,
                       .entries = entries,
                       .decoy = dir_ / "decoy",
                       .checked = root,
                       .reset = [&] {
                         fs::remove_all(root);
                         fs::create_directories(root);
                         set_up();
                       },
                       .run = [&](const Fault& fault) {
                         std::vector<std::string> args = {VELKARO_SWAP_PROBE_PATH};
                         args.insert(args.end(), argv.begin(), argv.end());
                         return probe_answer(test::run_with_fault(args, {}, root, fault));
                       }},
                      dir_ / "swaps");
  }
};

TEST_F(SwappedFolders, RestoreMissing) {
  sweep("restore missing", "missing", "restore_missing", client_args(), {world_->mods()});
}

TEST_F(SwappedFolders, ToggleOff) {
  sweep("toggle off", "earlier", "set_component_enabled", client_args({{"componentId", "delta"}, {"enabled", false}}),
        {world_->mods(), parked()}, {}, keeps_every_package("earlier"));
}

TEST_F(SwappedFolders, ToggleOn) {
  sweep("toggle on", "earlier", "set_component_enabled", client_args({{"componentId", "beta"}, {"enabled", true}}),
        {world_->mods(), parked()}, {}, keeps_every_package("earlier"));
}

// The client state folder, or the folder of all of them, swapped for a link: the
// change goes on in the folder it began in, or fails.
TEST_F(SwappedFolders, ToggleWithTheStateFolderSwapped) {
  const Json args = client_args({{"componentId", "delta"}, {"enabled", false}});
  for (const fs::path& swapped : {world_->client_state(), world_->client_state().parent_path()}) {
    SCOPED_TRACE(swapped.native());
    fs::remove_all(dir_ / "decoy");
    sweep("toggle off, state folder swapped", "earlier", "set_component_enabled", args, {swapped}, {},
          keeps_every_package("earlier"));
  }
}

TEST_F(SwappedFolders, Snapshot) {
  sweep("snapshot", "earlier", "create_snapshot", client_args(),
        {world_->mods(), configs(), parked(), world_->client_state() / "backups"});
}

// A snapshot that prunes the oldest manual one while the backups folder is swapped for a
// link to a copy of it, just before the prune: the prune goes in the folder the snapshot
// was taken in, and the copy stays whole.
TEST_F(SwappedFolders, SnapshotPruningWithTheBackupsFolderSwapped) {
  world_->load_template("earlier");
  const Json args = client_args();
  for (int i = 0; i < 10; ++i) world_->must(url(), "create_snapshot", args);
  world_->save_template("full-shelf");
  const fs::path backups = world_->client_state() / "backups";
  const std::vector<std::string> ids = test::entry_names(backups);
  auto snapshot = [&](const Fault& fault) { return answer_of("create_snapshot", args, fault); };
  const fs::path log = dir_ / "calls.log";
  fs::remove(log);
  ASSERT_EQ(snapshot(Fault{.reads = true, .log = log})["ok"], true);
  // The last look into the backups folder before an old snapshot goes to the removal folder.
  const auto calls = test::read_calls(log);
  const long pruned = test::first_call(calls, [&](const test::LoggedCall& c) {
    return c.call.starts_with("rename") && c.path.find("/manager/removing/") != std::string::npos &&
           std::ranges::find(ids, fs::path(c.path).filename().native()) != ids.end();
  });
  ASSERT_NE(pruned, 0) << "the snapshot prunes none";
  long looked = 0;
  for (const auto& c : calls) {
    if (c.n < pruned && c.call.starts_with("open") && c.path == backups.native()) looked = c.n;
  }
  ASSERT_NE(looked, 0);
  world_->load_template("full-shelf");
  const fs::path decoy = dir_ / "shelf-copy";
  fs::remove_all(decoy);
  fs::copy(backups, decoy, fs::copy_options::recursive);
  const auto copied = test::tree_digests(decoy);
  auto [paused, answer] = test::run_paused(
      looked, true, dir_ / "go", snapshot, [&] { test::swap_for_links({backups}, decoy); });
  test::put_back({backups});
  EXPECT_TRUE(paused);
  EXPECT_TRUE(answer["ok"] == true || answer["error"].contains("code")) << answer;
  const auto now = test::tree_digests(decoy);
  EXPECT_TRUE(now == copied) << "pruned through the link: " << test::difference(now, copied);
  // The oldest went from the client's own backups folder instead.
  EXPECT_EQ(test::entry_names(backups).size(), ids.size());
}

// The support archive while the client's python.log is swapped, between the look that
// lets it in and its read, for a link to another file, a link to /dev/zero, a FIFO or
// nothing: the archive is written all the same, without it and nothing read through a link.
TEST_F(SwappedFolders, LogArchiveWithALogSwapped) {
  world_->load_template("earlier");
  const fs::path desktop = dir_ / "desktop";
  test::write_file(world_->work() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop.native() + "\"\n");
  const fs::path python_log = world_->client() / "python.log";
  test::write_file(python_log, "game log\n");
  const fs::path other = dir_ / "other.txt";
  test::write_file(other, "not for the archive\n");
  world_->must(url(), "add_client", {{"path", world_->client().native()}});
  world_->save_template("with-log");
  auto collect = [&](const Fault& fault) { return answer_of("collect_logs", Json::object(), fault); };
  const fs::path log = dir_ / "calls.log";
  fs::remove(log);
  fs::create_directories(desktop);
  ASSERT_EQ(collect(Fault{.reads = true, .log = log})["ok"], true);
  const long opened = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
    return c.call.starts_with("open") && c.path == python_log.native();
  });
  ASSERT_NE(opened, 0) << "the archive does not read python.log";
  const std::vector<std::pair<std::string, std::function<void()>>> swaps = {
      {"a link to another file", [&] { fs::remove(python_log); fs::create_symlink(other, python_log); }},
      {"a link to /dev/zero", [&] { fs::remove(python_log); fs::create_symlink("/dev/zero", python_log); }},
      {"a FIFO", [&] { fs::remove(python_log); ASSERT_EQ(::mkfifo(python_log.c_str(), 0644), 0); }},
      {"nothing", [&] { fs::remove(python_log); }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    world_->load_template("with-log");
    fs::remove_all(desktop);
    fs::create_directories(desktop);
    auto [paused, answer] = test::run_paused(opened, true, dir_ / "go", collect, swap);
    EXPECT_TRUE(paused);
    EXPECT_EQ(answer["ok"], true) << answer;
    if (answer["ok"] != true) continue;
    const std::vector<std::string> archives = test::entry_names(desktop);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(test::read_file(desktop / archives.front()).find("/python.log"), std::string::npos)
        << "python.log went in as it was swapped";
  }
}

TEST_F(SwappedFolders, Restore) {
  world_->load_template("installed-new");
  const fs::path snapshot = newest_snapshot();
  ASSERT_FALSE(snapshot.empty());
  sweep("restore", "installed-new", "restore_snapshot", client_args({{"id", snapshot.filename().native()}}),
        {world_->mods(), configs().parent_path(), configs(), snapshot / "modpack", snapshot / "configs"});
}

TEST_F(SwappedFolders, RestoreWithTheStateFolderSwapped) {
  world_->load_template("installed-new");
  const fs::path snapshot = newest_snapshot();
  ASSERT_FALSE(snapshot.empty());
  const Json args = client_args({{"id", snapshot.filename().native()}});
  for (const fs::path& swapped : {world_->client_state(), world_->client_state().parent_path()}) {
    SCOPED_TRACE(swapped.native());
    fs::remove_all(dir_ / "decoy");
    sweep("restore, state folder swapped", "installed-new", "restore_snapshot", args, {swapped});
  }
}

// A client without its state folder, which the command's lock makes: the folder of all
// of them (or the state folder's own name) swapped for a link to an empty decoy while the
// command waits at that making, then killed at its next call. Nothing is made in the
// decoy, an answer given is ok or a coded error, and the next command works.
TEST_F(SwappedFolders, TheLockMakesTheStateFolderNeverThroughALink) {
  world_->load_template("earlier");
  const fs::path state = world_->client_state();
  fs::remove_all(state);
  world_->save_template("stateless");
  const Json args = client_args();
  auto snapshot = [&](const Fault& fault) { return answer_of("create_snapshot", args, fault); };
  const fs::path log = dir_ / "calls.log";
  fs::remove(log);
  ASSERT_EQ(snapshot(Fault{.log = log})["ok"], true);
  const long made = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
    return c.call.starts_with("mkdir") && c.path == state.native();
  });
  ASSERT_NE(made, 0) << "the command does not make the state folder";
  const fs::path decoy = dir_ / "decoy";
  for (const fs::path& swapped : {state.parent_path(), state}) {
    SCOPED_TRACE(swapped.native());
    world_->load_template("stateless");
    fs::remove_all(decoy);
    fs::create_directories(decoy);
    auto [paused, answer] = test::run_paused(
        made, false, dir_ / "go",
        [&](const Fault& fault) {
          Fault killed = fault;
          killed.then_kill = made + 1;
          return snapshot(killed);
        },
        [&] { test::swap_for_links({swapped}, decoy); });
    test::put_back({swapped});
    EXPECT_TRUE(paused);
    EXPECT_EQ(test::entry_names(decoy), std::vector<std::string>()) << "written through the link";
    if (!answer.is_null()) {
      EXPECT_TRUE(answer["ok"] == true || answer["error"].contains("code")) << answer;
    }
    Json next = snapshot(Fault{});
    EXPECT_EQ(next["ok"], true) << next;
  }
}

// An uninstall whose state folder cannot be renamed into the removal folder (EIO) empties
// it where it is and removes it last. The folder of all of them swapped for a link to a
// decoy with a folder of the state folder's name while the uninstall waits at that
// removal: the decoy's folder stays, the client's state folder goes.
TEST_F(SwappedFolders, TheUninstallRemovesItsStateFolderNeverThroughALink) {
  world_->load_template("installed-new");
  const fs::path state = world_->client_state();
  const fs::path clients = state.parent_path();
  const Json args = {{"request", client_args()}};
  auto uninstall = [&](const Fault& fault) { return answer_of("uninstall_modpack", args, fault); };
  const fs::path log = dir_ / "calls.log";
  fs::remove(log);
  ASSERT_EQ(uninstall(Fault{.log = log})["ok"], true);
  long renamed = 0;
  for (const auto& c : test::read_calls(log)) {
    if (c.call.starts_with("rename") && c.path.find("/manager/removing/") != std::string::npos) renamed = c.n;
  }
  ASSERT_NE(renamed, 0) << "the uninstall renames nothing into the removal folder";
  world_->load_template("installed-new");
  fs::remove(log);
  ASSERT_EQ(uninstall(Fault{.at = renamed, .action = "EIO", .log = log})["ok"], true);
  const long removed = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
    return c.n > renamed && (c.call == "rmdir" || c.call == "unlinkat") && c.path == state.native();
  });
  ASSERT_NE(removed, 0) << "the state folder is not removed where it is";
  const fs::path decoy = dir_ / "decoy";
  world_->load_template("installed-new");
  fs::create_directories(decoy / state.filename());
  auto [paused, answer] = test::run_paused(
      removed, false, dir_ / "go",
      [&](const Fault& fault) {
        return uninstall(Fault{.at = renamed, .action = "EIO", .pause = fault.pause, .then_pause = removed});
      },
      [&] { test::swap_for_links({clients}, decoy); });
  test::put_back({clients});
  EXPECT_TRUE(paused);
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_TRUE(fs::is_directory(decoy / state.filename())) << "removed through the link";
  EXPECT_FALSE(fs::exists(state));
}

// A finished change's record goes from the state folder it was settled in: the state
// folder swapped for a link to another's, with a record of its own, just before that
// removal leaves the other's record where it is.
TEST_F(SwappedFolders, AFinishedRecordGoesFromItsOwnStateFolderNeverThroughALink) {
  world_->load_template("earlier");
  const fs::path state = world_->client_state();
  const Json args = client_args({{"componentId", "delta"}, {"enabled", false}});
  auto toggle = [&](const Fault& fault) { return answer_of("set_component_enabled", args, fault); };
  const fs::path log = dir_ / "calls.log";
  fs::remove(log);
  ASSERT_EQ(toggle(Fault{.log = log})["ok"], true);
  const long removed = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
    return c.call.starts_with("unlink") && c.path == (state / "work.vrk-done").native();
  });
  ASSERT_NE(removed, 0) << "the finished record is not removed";
  const fs::path decoy = dir_ / "decoy";
  world_->load_template("earlier");
  test::write_file(decoy / "work.vrk-done", "another client's record\n");
  auto [paused, answer] = test::run_paused(
      removed, false, dir_ / "go", [&](const Fault& fault) { return toggle(fault); },
      [&] { test::swap_for_links({state}, decoy); });
  test::put_back({state});
  EXPECT_TRUE(paused);
  EXPECT_EQ(answer["ok"], true) << answer;
  ASSERT_TRUE(fs::exists(decoy / "work.vrk-done")) << "removed through the link";
  EXPECT_EQ(test::read_file(decoy / "work.vrk-done"), "another client's record\n");
  EXPECT_FALSE(fs::exists(state / "work.vrk-done"));
}

// The game folder itself swapped for a link to a folder like it but without the game:
// nothing of the mod pack goes there.
TEST_F(SwappedFolders, RestoreWithTheGameFolderSwapped) {
  world_->load_template("installed-new");
  const fs::path snapshot = newest_snapshot();
  ASSERT_FALSE(snapshot.empty());
  sweep("restore, game folder swapped", "installed-new", "restore_snapshot",
        client_args({{"id", snapshot.filename().native()}}), {world_->client()}, game_decoy());
}

TEST_F(SwappedFolders, ToggleWithTheGameFolderSwapped) {
  sweep("toggle on, game folder swapped", "earlier", "set_component_enabled",
        client_args({{"componentId", "beta"}, {"enabled", true}}), {world_->client()}, game_decoy());
}

// Files, not folders, swapped for links to a decoy file: the snapshot's copies, the
// current packages and the restored documents.
TEST_F(SwappedFolders, RestoreWithFilesSwapped) {
  world_->load_template("installed-new");
  const fs::path snapshot = newest_snapshot();
  ASSERT_FALSE(snapshot.empty());
  const fs::path decoy = dir_ / "decoy.json";
  test::write_file(decoy, R"({"decoy":true})");
  sweep("restore with files swapped", "installed-new", "restore_snapshot",
        client_args({{"id", snapshot.filename().native()}}),
        {first_entry(snapshot / "modpack"), snapshot / "configs" / "config.json",
         snapshot / "removed" / "mods" / "other.author.wotmod", first_entry(world_->mods()), configs() / "config.json",
         configs() / "profiles.json"},
        decoy);
}

// The snapshot being restored swapped whole: nothing of the decoy is put into the client.
TEST_F(SwappedFolders, RestoreWithTheSnapshotSwapped) {
  world_->load_template("installed-new");
  const fs::path snapshot = newest_snapshot();
  ASSERT_FALSE(snapshot.empty());
  sweep("restore, snapshot swapped", "installed-new", "restore_snapshot",
        client_args({{"id", snapshot.filename().native()}}), {snapshot});
}

// A snapshot deleted while its folder, the backups folder or the removal folder is
// swapped: only the snapshot goes, nothing of the decoy.
TEST_F(SwappedFolders, SnapshotDeletion) {
  world_->load_template("installed-new");
  const fs::path snapshot = newest_snapshot();
  ASSERT_FALSE(snapshot.empty());
  const Json args = client_args({{"id", snapshot.filename().native()}});
  for (const fs::path& swapped : {snapshot, snapshot.parent_path(), world_->state_root() / fsx::kManagerFolder / fsx::kRemovingFolder}) {
    SCOPED_TRACE(swapped.native());
    fs::remove_all(dir_ / "decoy");
    // Every call on the snapshot's own folders too: the few between holding the backups
    // folder and the removal are where a second open by path would meet the link.
    sweep("snapshot deletion", "installed-new", "delete_snapshot", args, {swapped}, {}, nullptr,
          [&](const std::string& path) { return path == snapshot.native() || path == snapshot.parent_path().native(); });
  }
}

// An uninstall that restores the newest snapshot, its client state folder or the parked
// folder swapped: the state folder goes, never the decoy.
TEST_F(SwappedFolders, UninstallWithTheStateFolderSwapped) {
  const Json args = {{"request", client_args({{"restoreSnapshot", true}})}};
  world_->load_template("installed-new");
  for (const fs::path& swapped : {world_->client_state(), world_->client_state() / "disabled"}) {
    SCOPED_TRACE(swapped.native());
    fs::remove_all(dir_ / "decoy");
    sweep("uninstall, state folder swapped", "installed-new", "uninstall_modpack", args, {swapped});
  }
}

TEST_F(SwappedFolders, UpdateWithTheStateFolderSwapped) {
  world_->load_template("earlier");
  sweep("update, state folder swapped", "earlier", "update_modpack", client_args(), {world_->client_state()});
}

// The roaming root, where the copies of the settings and the manager's own documents
// lie, swapped while a profile is saved or the settings and sets are written: they are
// held by their handles from the first time they are opened, so what is written goes
// into the folders the command began with, or the command fails.
TEST_F(SwappedFolders, ProfileSaveWithTheRoamingRootSwapped) {
  sweep("save profile, roaming root swapped", "earlier", "save_profile", client_args({{"name", "mine"}}),
        {world_->work() / "roaming"});
}

TEST_F(SwappedFolders, SettingsAndSetsWithTheManagersFolderSwapped) {
  const fs::path manager = world_->work() / "roaming" / fsx::kManagerFolder;
  sweep("settings, manager folder swapped", "earlier", "update_settings", {{"settings", {{"notifications", false}}}},
        {manager});
  fs::remove_all(dir_ / "decoy");
  sweep("save set, manager folder swapped", "earlier", "save_set", {{"name", "mine"}, {"components", {"alpha"}}},
        {manager});
}

// An install that removes other authors' mods: the mods folder, the folder mod it
// removes or its inner folder swapped for a link while the install snapshots and removes
// them. What is copied into the snapshot and what is removed is the client's, never the
// decoy's.
TEST_F(SwappedFolders, InstallRemovingOtherAuthorsMods) {
  world_->load_template("earlier");
  world_->must(url(), "prepare_install", client_args());
  world_->save_template("prepared");
  const fs::path folder_mod = world_->mods() / "other.folder";
  const Json args = install_call_args(*world_, {"alpha", "beta"}, {world_->mods() / "other.author.wotmod", folder_mod});
  for (const fs::path& swapped : {world_->mods(), folder_mod, folder_mod / "inner"}) {
    SCOPED_TRACE(swapped.native());
    fs::remove_all(dir_ / "decoy");
    sweep("install removing others' mods", "prepared", "install_modpack", args, {swapped});
  }
}

// The profile commands read and heal the mod pack's settings folder by its path, and an
// activation swaps a new one in and reads it back: that folder or the folder above it
// swapped for a link while they run.
TEST_F(SwappedFolders, ProfileChangesWithTheSettingsFolderSwapped) {
  world_->load_template("earlier");
  Json saved = world_->must(url(), "save_profile", client_args({{"name", "first"}}));
  const std::string id = saved["profiles"][0]["id"].get<std::string>();
  write_settings(R"({"volume": 7})", R"({"alpha": {"k": 7}})");
  world_->save_template("profiled");
  for (const fs::path& swapped : {configs(), configs().parent_path()}) {
    SCOPED_TRACE(swapped.native());
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"activate_profile", client_args({{"id", id}})}, {"save_profile", client_args({{"name", "second"}})}}) {
      fs::remove_all(dir_ / "decoy");
      sweep(cmd + ", settings folder swapped", "profiled", cmd, args, {swapped});
    }
  }
  // The roaming copy of the profiles newer: a load to list or export them heals the
  // client's copy.
  world_->load_template("profiled");
  const fs::path copy = world_->work() / "roaming" / "profiles.json";
  fs::last_write_time(copy, fs::file_time_type::clock::now() + std::chrono::minutes(5));
  world_->save_template("roaming newer");
  for (const fs::path& swapped : {configs(), configs().parent_path()}) {
    SCOPED_TRACE(swapped.native());
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"list_profiles", client_args()}, {"export_profile", client_args({{"id", id}})}}) {
      fs::remove_all(dir_ / "decoy");
      sweep(cmd + ", settings folder swapped", "roaming newer", cmd, args, {swapped});
    }
  }
}

TEST_F(SwappedFolders, UninstallWithTheSettings) {
  sweep("uninstall", "installed-new", "uninstall_modpack", {{"request", client_args({{"removeConfig", true}})}},
        {world_->mods(), configs().parent_path()});
}

#ifdef VELKARO_MANAGER_PATH
// The uninstaller's run: the client state folder, the folder of all of them or the game
// folder swapped for a link while it takes the mod pack out. It answers by its exit
// status alone: 1 is its failure.
TEST_F(SwappedFolders, UninstallModsWithItsFoldersSwapped) {
  const fs::path state = world_->client_state();
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {state, {}}, {state.parent_path(), {}}, {world_->client(), game_decoy()}};
  for (const auto& [swapped, decoy] : cases) {
    SCOPED_TRACE(swapped.native());
    fs::remove_all(dir_ / "decoy");
    test::sweep_swaps({.name = "--uninstall-mods",
                       .entries = {swapped},
                       .decoy = decoy.empty() ? dir_ / "decoy" : decoy,
                       .checked = world_->work(),
                       .reset = [this] { world_->load_template("installed-new"); },
                       .run = [this](const Fault& fault) {
                         test::ChildOptions options = world_->uninstall_mods_options(VELKARO_MANAGER_PATH);
                         auto run = test::run_with_fault(options.argv, options.env, world_->work(), fault);
                         if (run.exit_status == 0) return Json{{"ok", true}};
                         if (run.exit_status == 1) return Json{{"ok", false}, {"error", {{"code", "failed"}}}};
                         return Json{{"ok", false}, {"exit", run.exit_status}, {"err", run.err.substr(0, 600)}};
                       }},
                      dir_ / "swaps");
  }
}
#endif

TEST_F(SwappedFolders, Migration) {
  world_->load_template("moved");
  const fs::path moved_mods = world_->client() / "mods" / "1.37.0.1";
  sweep("migration", "moved", "migrate_modpack", client_args(), {world_->mods(), moved_mods});
}

// The old folder's packages themselves swapped for links to another file: the migration
// copies no link's target into the new folder.
TEST_F(SwappedFolders, MigrationWithThePackagesSwapped) {
  world_->load_template("moved");
  std::vector<fs::path> packages;
  for (const auto& name : test::entry_names(world_->mods())) {
    if (name.ends_with(".mtmod")) packages.push_back(world_->mods() / name);
  }
  ASSERT_FALSE(packages.empty());
  const fs::path decoy = dir_ / "decoy.mtmod";
  test::write_file(decoy, "not a package of the mod pack");
  sweep("migration, packages swapped", "moved", "migrate_modpack", client_args(), packages, decoy);
}

// Only what left the cache counts as freed.
TEST_F(SwappedFolders, CacheClearing) {
  sweep("cache clearing", "cache", "clear_cache", client_args({{"ids", {"MirTankov/web_cache"}}}),
        {cache(), cache() / "d1", cache() / "d3"}, {}, [this](long, const Json& answer) {
          if (answer["ok"] != true) return;
          EXPECT_EQ(answer["value"]["freedBytes"], (50 - files_below(cache())) * 10) << answer;
        });
}

TEST_F(SwappedFolders, TreeRemoval) {
  const fs::path root = dir_ / "probe";
  const fs::path tree = root / "tree";
  sweep_probe("tree removal", root, {"remove", tree.native()},
              [&] {
                write_tree(tree, 6, 10, 1);
                write_tree(tree / "d0", 3, 10, 1);
              },
              {tree / "d0", tree / "d3", tree});
}

// An installation that replaces old packages in the mods folder, the parked folder and
// another version's mods folder that the manifest records.
TEST_F(SwappedFolders, Apply) {
  const fs::path root = dir_ / "probe";
  sweep_probe("apply", root, {"apply", root.native()},
              [&] {
                test::ChildOptions setup;
                setup.argv = {VELKARO_SWAP_PROBE_PATH, "apply-setup", root.native()};
                auto made = test::run_child(setup);
                ASSERT_EQ(probe_answer(made)["ok"], true) << made.out << made.err;
              },
              {root / "Tanki" / "mods" / "1.36.0.0", root / "state" / "disabled", root / "Tanki" / "mods" / "1.35.0.0"});
}

}  // namespace
}  // namespace velkaro

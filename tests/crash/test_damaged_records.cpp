// Records that last beyond one fault: a work record or a snapshot's record damaged (a
// cut last line, a garbage line, an unknown step, another format's header, a record cut
// by a short write and then settled), and a client folder that is away for a start
// after a kill. After each, every later command works or answers a coded error with a
// way on, the uninstall and --uninstall-mods take the mod pack out, every file of the
// user's and of other authors' stays as it was, and nothing half made is left.
//
// VELKARO_CRASH_POINTS=N caps the kills tried for each command of the drive-away sweep
// (default 16), "all" tries every one.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crash/crash_world.h"
#include "deploy/manifest.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "support/child_process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::Fault;
using test::LoggedCall;
using test::changes_names;

// One word of a record line, as the record escapes it.
std::string word(const fs::path& path) {
  std::string out;
  for (char c : path.native()) out += (c == ' ' || c == '%') ? fmt::format("%{:02X}", c) : std::string(1, c);
  return out;
}

// What the manifest says is installed, its date aside.
std::string manifest_of(const CrashWorld& world) {
  auto manifest = read_manifest(world.client_state());
  if (!manifest || !*manifest) return "no manifest";
  std::vector<std::string> files;
  for (const auto& f : (*manifest)->files) files.push_back(f.native());
  return fmt::format("{} [{}] [{}] [{}]", (*manifest)->modpack, fmt::join((*manifest)->components, " "), fmt::join(files, " "),
                     fmt::join((*manifest)->disabled, " "));
}

class DamagedRecords : public test::CrashTest {
 protected:
  void SetUp() override {
    install_earlier_release();
    test::write_file(outside_ / "victim.txt", "not the manager's");
    world_->save_template("earlier");
    clean_ = installation();
  }

  Json client_args(Json more = Json::object()) const {
    more["clientPath"] = world_->client().native();
    return more;
  }
  const std::string& url() const { return new_service_->url(); }

  Digests others() const { return test::others_files(*world_); }

  Json installation() const { return world_->host(url(), {{"get_installation", client_args()}}).answers[1]; }
  // The same without the time of the installation: a change finished later writes its own.
  Json installation_undated() const {
    Json answer = installation();
    if (answer.contains("value") && answer["value"].is_object()) answer["value"].erase("installedAt");
    return answer;
  }

  // The client as a changing command that changes no package leaves it.
  Digests settled() const {
    auto run = world_->host(url(), {{"create_snapshot", client_args()}});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1] << run.child.err.substr(0, 400);
    return test::without_temporary(test::client_state(*world_));
  }

  // The velkaro packages of the mods folder.
  std::vector<std::string> packages_in_mods() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(world_->mods(), ec)) {
      if (e.path().filename().native().starts_with("velkaro.")) out.push_back(e.path().filename().native());
    }
    return out;
  }

  test::ChildResult uninstall_mods() const {
#ifdef VELKARO_MANAGER_PATH
    auto options = world_->uninstall_mods_options(VELKARO_MANAGER_PATH);
    options.timeout = std::chrono::seconds(60);
    return test::run_child(options);
#else
    return {};
#endif
  }

  // The text of the refused records kept aside in the client state folder.
  std::vector<std::string> kept_records() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(world_->client_state(), ec)) {
      if (e.path().native().ends_with(".vrk-damaged")) out.push_back(test::read_file(e.path()));
    }
    return out;
  }

  // What must hold after `make` leaves the earlier installation with a damaged record.
  // `refused`: the text of a record that settling cannot read, so it settles nothing and
  // keeps the record aside; `first_fault`: a fault in the first changing command.
  void check_case(const std::function<void()>& make, const std::optional<std::string>& refused,
                  const std::optional<Fault>& first_fault = std::nullopt) {
    CrashWorld& w = *world_;
    const Json& clean = clean_;
    make();
    if (testing::Test::HasFatalFailure()) return;
    const Digests others_before = others();
    const Digests outside_before = test::tree_digests(outside_);
    if (refused) {
      EXPECT_EQ(installation(), clean) << "before any change";
    }

    // The first start or changing command keeps a refused record aside (the command
    // answers the refusal once, with a way on) and changes nothing; every later one works.
    std::vector<std::string> problems;
    auto first = w.host(url(), {{"create_snapshot", client_args()}}, first_fault);
    bool answered = first.answers[1]["ok"] == true || (refused && first.answers[1]["error"]["code"] == "invalid_data");
    if (!answered) problems.push_back("the first command: " + first.answers[1].dump());
    if (refused && kept_records() != std::vector<std::string>{*refused}) problems.push_back("the record is not kept aside");
    if (!refused && !kept_records().empty()) problems.push_back("a readable record was kept aside");
    if (installation() != clean) problems.push_back("get_installation after the first command: " + installation().dump());
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"set_component_enabled", client_args({{"componentId", "delta"}, {"enabled", false}})},
             {"set_component_enabled", client_args({{"componentId", "delta"}, {"enabled", true}})},
             {"create_snapshot", client_args()},
             {"restore_missing", client_args()}}) {
      auto run = w.host(url(), {{cmd, args}});
      const Json& answer = run.answers[1];
      bool way_on = answer["ok"] == true ||
                    (answer.contains("error") && answer["error"]["code"] != "io" && answer["error"]["code"] != "invalid_data");
      if (!way_on) problems.push_back(fmt::format("{}: {}", cmd, answer.dump()));
    }
    if (installation() != clean) problems.push_back("get_installation after the commands: " + installation().dump());
    if (others() != others_before) problems.push_back("other authors' files: " + test::difference(others(), others_before));
    if (test::tree_digests(outside_) != outside_before) problems.push_back("a file outside changed");
    // The kept record is the one working name the client state folder may hold.
    std::vector<std::string> left;
    for (const auto& name : w.temporary_leftovers()) {
      if (!name.ends_with(".vrk-damaged")) left.push_back(name);
    }
    if (!left.empty()) problems.push_back(fmt::format("working names left: {}", fmt::join(left, ", ")));
    EXPECT_EQ(problems, std::vector<std::string>());

    // The uninstall takes the mod pack out whatever the record says, from the page and
    // in the uninstall-only mode.
    make();
    const Json uninstall = {{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", false}}}};
    auto removed = w.host(url(), {{"uninstall_modpack", uninstall}});
    EXPECT_EQ(removed.answers[1]["ok"], true) << removed.answers[1];
    EXPECT_EQ(packages_in_mods(), std::vector<std::string>());
    EXPECT_TRUE(w.client_state().empty());
    EXPECT_EQ(others(), others_before);
#ifdef VELKARO_MANAGER_PATH
    make();
    auto only = uninstall_mods();
    EXPECT_EQ(only.exit_status, 0) << only.out << only.err;
    EXPECT_EQ(packages_in_mods(), std::vector<std::string>());
    EXPECT_TRUE(w.client_state().empty());
    EXPECT_EQ(others(), others_before);
#endif
  }

  const fs::path outside_ = dir_ / "outside";
  // get_installation of the earlier installation.
  Json clean_;
};

TEST_F(DamagedRecords, EveryLaterCommandWorksAndTheUninstallTakesTheModPackOut) {
  CrashWorld& w = *world_;
  const std::string header = "velkaro-work 1\n";
  // A step that, acted on, would take another author's mod.
  auto step = [&](const char* op) {
    return fmt::format("{} {} {} other.author.wotmod - 0\n", op, word(w.mods()), word(w.client()));
  };
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const std::vector<Case> table = {
      {"a cut last line", header + step("make").substr(0, step("make").size() - 1), false},
      {"a garbage line", header + step("stage") + "what is this\n", true},
      {"an unknown step word", header + step("stage") + step("explode"), true},
      {"another format's header", "velkaro-work 9\n" + step("stage"), true},
  };
  for (const char* record : {"work.vrk-record", "snapshot.vrk-record"}) {
    for (const auto& c : table) {
      SCOPED_TRACE(fmt::format("{} in {}", c.name, record));
      check_case(
          [&] {
            w.load_template("earlier");
            test::write_file(w.client_state() / record, c.text);
          },
          c.refused ? std::optional<std::string>(c.text) : std::nullopt);
    }
  }
}

// A record whose last line was cut by a short write, then settled by a settling that
// appends a line of its own (a package copied back across disks) and fails after it (the
// start-up's): the record the command's own settling reads then holds whole lines only.
TEST_F(DamagedRecords, ARecordCutByAShortWriteAndThenSettledIsReadWhole) {
  CrashWorld& w = *world_;
  // The mods folder on a disk of its own, mounted anew on each fresh copy: a package
  // parked or put back is copied across.
  std::optional<test::SmallDisk> disk;
  auto fresh = [&] {
    disk.reset();
    w.load_template("earlier");
    auto mounted = test::SmallDisk::mount(w.mods(), 64 * 1024 * 1024);
    if (mounted) disk.emplace(std::move(*mounted));
    return disk.has_value();
  };
  if (!fresh()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const Json off = client_args({{"componentId", "delta"}, {"enabled", false}});
  const fs::path log = dir_ / "toggle.log";
  auto counted = w.host(url(), {{"set_component_enabled", off}}, Fault{.log = log});
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  // Killed right after the package's source went: it stands only in the parked folder,
  // and the undo copies it back.
  long removal = test::first_call(test::read_calls(log), [&](const LoggedCall& c) {
    return c.call.starts_with("unlink") && fs::path(c.path).parent_path() == w.mods() &&
           fs::path(c.path).filename().native().starts_with("velkaro.delta_");
  });
  ASSERT_GT(removal, 0);
  auto killed_and_cut = [&] {
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(w.host(url(), {{"set_component_enabled", off}}, removal + 1).killed());
    // The next step's line, cut short by a full disk.
    const fs::path record = w.client_state() / "work.vrk-record";
    const std::string cut = fmt::format("make {} {} other.author.wo", word(w.mods()), word(w.client()));
    test::write_file(record, test::read_file(record) + cut);
  };
  ASSERT_NO_FATAL_FAILURE(killed_and_cut());
  const fs::path settle_log = dir_ / "settle.log";
  auto settling = w.host(url(), {{"create_snapshot", client_args()}}, Fault{.log = settle_log});
  ASSERT_EQ(settling.answers[1]["ok"], true) << settling.answers[1];
  long copy = test::first_call(test::read_calls(settle_log), [&](const LoggedCall& c) {
    return c.call.starts_with("open") && fs::path(c.path).parent_path() == w.mods() && c.path.ends_with(".part");
  });
  ASSERT_GT(copy, 0) << "the settling copies nothing back";

  check_case([&] { ASSERT_NO_FATAL_FAILURE(killed_and_cut()); }, std::nullopt, Fault{.at = copy, .action = "EIO"});
}

// A toggle and an update killed at their calls, then the client folder away for one
// start (a drive not mounted yet) and back: the next start leaves the client whole, as
// before the command or as after it.
TEST_F(DamagedRecords, AClientFolderAwayForAStartAfterAKillIsSettledOnceItIsBack) {
  CrashWorld& w = *world_;
  const fs::path away = w.work() / "Tanki.away";
  std::size_t tried = 0, faulty = 0;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"set_component_enabled", client_args({{"componentId", "beta"}, {"enabled", true}})},
           {"set_component_enabled", client_args({{"componentId", "delta"}, {"enabled", false}})},
           {"update_modpack", client_args()}}) {
    w.load_template("earlier");
    const Digests before = settled();
    const Json installed_before = installation_undated();
    const std::string manifest_before = manifest_of(w);
    const Digests others_before = others();
    w.load_template("earlier");
    const fs::path log = dir_ / "command.log";
    fs::remove(log);
    auto clean = w.host(url(), {{cmd, args}}, Fault{.log = log});
    ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
    const Digests after = settled();
    const Json installed_after = installation_undated();
    const std::string manifest_after = manifest_of(w);
    std::vector<long> points;
    for (const auto& c : test::read_calls(log)) {
      if (changes_names(c) && (c.path.starts_with(w.client().native()) || c.path.starts_with(w.state_root().native()))) {
        points.push_back(c.n);
      }
    }
    ASSERT_FALSE(points.empty());
    const std::size_t cap = test::crash_point_cap(16);
    for (long i : test::sample_points(static_cast<long>(points.size()), cap)) {
      const long at = points[i - 1];
      w.load_template("earlier");
      if (!w.host(url(), {{cmd, args}}, at).killed()) continue;
      ++tried;
      std::vector<std::string> problems;
      fs::rename(w.client(), away);
      auto start = w.host(url(), {{"get_settings", Json::object()}});
      if (start.answers[1]["ok"] != true) problems.push_back("the start with the drive away: " + start.answers[1].dump());
      auto refused = w.host(url(), {{"create_snapshot", client_args()}});
      if (refused.answers[1]["error"]["code"] != "client_not_found") {
        problems.push_back("a command with the drive away: " + refused.answers[1].dump());
      }
      fs::rename(away, w.client());
      // The next start settles the record now that its client is back, and the next
      // command finds nothing left of it.
      w.host(url(), {{"get_settings", Json::object()}});
      // The files and what the manifest says of them, as one whole.
      Digests now = test::without_temporary(test::client_state(w));
      const Json installed = installation_undated();
      const std::string manifest = manifest_of(w);
      if (!(now == before && installed == installed_before && manifest == manifest_before) &&
          !(now == after && installed == installed_after && manifest == manifest_after)) {
        problems.push_back("neither before: " + test::difference(now, before));
        problems.push_back("nor after: " + test::difference(now, after));
        problems.push_back(fmt::format("get_installation: {}; the manifest: {}", installed.dump(), manifest));
      }
      auto next = w.host(url(), {{"create_snapshot", client_args()}});
      if (next.answers[1]["ok"] != true) problems.push_back("the next command: " + next.answers[1].dump());
      if (test::without_temporary(test::client_state(w)) != now) problems.push_back("the next command changed the client");
      if (others() != others_before) problems.push_back("other authors' files: " + test::difference(others(), others_before));
      auto left = w.temporary_leftovers();
      if (!left.empty()) problems.push_back(fmt::format("working names left: {}", fmt::join(left, ", ")));
      if (problems.empty()) continue;
      ++faulty;
      ADD_FAILURE() << fmt::format("{} killed at call {}:\n  {}", cmd, at, fmt::join(problems, "\n  "));
    }
  }
  std::printf("drive away after a kill: %zu tried, %zu faulty\n", tried, faulty);
}

// One client spelled two ways (a trailing "/", a "." or a doubled "/" in its path) shares
// one state folder: a toggle killed mid-way while the client was named one way is settled
// by the next command naming it the other way, not kept aside as damaged, and the client
// is whole. Another manager holds the state root meanwhile, so start-up leaves the record
// to the command.
TEST_F(DamagedRecords, AChangeKilledUnderOneSpellingOfTheClientIsSettledUnderAnother) {
  CrashWorld& w = *world_;
  const std::string client = w.client().native();
  const std::string in_parent = w.client().parent_path().native();
  const std::string name = w.client().filename().native();
  const Json toggle = {{"componentId", "delta"}, {"enabled", false}};
  auto named = [&](const std::string& path) {
    Json args = toggle;
    args["clientPath"] = path;
    return args;
  };
  const fs::path log = dir_ / "toggle.log";
  fs::remove(log);
  w.load_template("earlier");
  auto clean = w.host(url(), {{"set_component_enabled", named(client)}}, Fault{.log = log});
  ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
  const Digests after = test::without_temporary(test::client_state(w));
  // Killed as the first package is moved into the parked folder: the record has a step in
  // the client by then.
  const long at = test::first_call(test::read_calls(log), [&](const LoggedCall& c) {
    return c.call.starts_with("rename") && fs::path(c.path).parent_path() == w.client_state() / "disabled";
  });
  ASSERT_NE(at, 0) << "the toggle parks nothing";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {client + "/", client},
      {client, client + "/"},
      {in_parent + "/./" + name, client + "/."},
      {in_parent + "//" + name + "//", client},
      {client, in_parent + "//" + name + "/./"},
  };
  for (const auto& [killed_as, settled_as] : cases) {
    SCOPED_TRACE(fmt::format("killed as {}, settled as {}", killed_as, settled_as));
    w.load_template("earlier");
    ASSERT_TRUE(w.host(url(), {{"set_component_enabled", named(killed_as)}}, at).killed());
    const int claim = ::open(w.state_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    ASSERT_EQ(::flock(claim, LOCK_SH), 0);
    auto next = w.host(url(), {{"set_component_enabled", named(settled_as)}});
    ::close(claim);
    EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_EQ(kept_records(), std::vector<std::string>()) << "the record is kept aside";
    const Digests now = test::without_temporary(test::client_state(w));
    EXPECT_EQ(now, after) << test::difference(now, after);
    EXPECT_EQ(w.temporary_leftovers(), std::vector<std::string>());
  }
}

// A damaged record met by a command rather than by a start (another manager holds the
// state root, so the start leaves it): the command answers the refusal once as
// invalid_data, whichever record it is, and the next one works.
TEST_F(DamagedRecords, ACommandMeetingADamagedRecordAnswersInvalidDataOnce) {
  CrashWorld& w = *world_;
  for (const char* record : {"work.vrk-record", "snapshot.vrk-record"}) {
    SCOPED_TRACE(record);
    w.load_template("earlier");
    test::write_file(w.client_state() / record, "velkaro-work 1\nwhat is this\n");
    const int claim = ::open(w.state_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    ASSERT_EQ(::flock(claim, LOCK_SH), 0);
    auto first = w.host(url(), {{"create_snapshot", client_args()}});
    auto next = w.host(url(), {{"create_snapshot", client_args()}});
    ::close(claim);
    EXPECT_EQ(first.answers[1]["error"]["code"], "invalid_data") << first.answers[1];
    EXPECT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_EQ(kept_records().size(), 1u);
  }
}

}  // namespace
}  // namespace velkaro

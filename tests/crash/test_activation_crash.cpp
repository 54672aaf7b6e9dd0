// A profile activation killed (SIGKILL) at every file call it makes: the configuration
// folder holds one profile's settings whole (config.json and components.json of the same
// profile), so do the roaming copies once the next start or profile command has run, and
// the profile that command saves holds no mix of two profiles either.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "json/json_io.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;

Json client_args(const CrashWorld& w, Json more = Json::object()) {
  more["clientPath"] = w.client().native();
  return more;
}

// Which profile's settings a pair of documents holds: the volume of config.json and the
// level of components.json are 1 for the first profile and 2 for the second. "mix" when
// they disagree, "none" when either cannot be read.
std::string which_profile(const Json& config, const Json& components) {
  if (!config.is_object() || !components.is_object()) return "none";
  Json volume = config.value("volume", Json());
  Json level = components.value("alpha", Json::object()).value("level", Json());
  if (volume == 1 && level == 1) return "first";
  if (volume == 2 && level == 2) return "second";
  return fmt::format("mix of volume {} and level {}", volume.dump(), level.dump());
}

Json document(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Json();
  return Json::parse(test::read_file(path), nullptr, false);
}

std::string folder_profile(const fs::path& folder) {
  return which_profile(document(folder / "config.json"), document(folder / "components.json"));
}

class ActivationCrash : public test::CrashTest {
 protected:
  void SetUp() override {
    start_releases({{.id = "alpha", .version = "1.1"}});
    CrashWorld& w = *world_;
    test::write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
    write_settings(1);
    first_ = saved_profile("first");
    write_settings(2);
    second_ = saved_profile("second");
    // The second one activated: the client's documents and their roaming copies hold it.
    w.must(url(), "activate_profile", client_args(w, {{"id", second_}}));
    ASSERT_EQ(folder_profile(configs()), "second");
    ASSERT_EQ(folder_profile(roaming()), "second");
    w.save_template("second-active");
  }

  std::string url() const { return new_service_->url(); }
  fs::path configs() const { return world_->client() / "mods" / "configs" / "velkaro"; }
  fs::path roaming() const { return world_->work() / "roaming"; }

  void write_settings(int n) const {
    test::write_file(configs() / "config.json", fmt::format(R"({{"volume": {}, "zoom": 3}})", n));
    test::write_file(configs() / "components.json", fmt::format(R"({{"alpha": {{"level": {}}}, "beta": true}})", n));
  }

  std::string saved_profile(const std::string& name) const {
    Json list = world_->must(url(), "save_profile", client_args(*world_, {{"name", name}}));
    for (const auto& p : list["profiles"]) {
      if (p["name"] == name) return p["id"].get<std::string>();
    }
    ADD_FAILURE() << "no profile " << name;
    return {};
  }

  // The settings stored with the profile of that name.
  std::string stored_profile(const std::string& name) const {
    Json store = document(configs() / "profiles.json");
    if (!store.is_object()) return "none";
    for (const auto& p : store.value("profiles", Json::array())) {
      if (p.value("name", "") == name) {
        Json data = p.value("data", Json::object());
        return which_profile(data.value("config", Json()), data.value("components", Json()));
      }
    }
    return "none";
  }

  // The first profile activated from the template, its roaming copy of config.json failing
  // to be written (EIO): it answers ok and leaves its roaming record for a later settling.
  // Then `command` runs while the roaming root is held, as a second process of ours holds
  // it, so that the command's host does not settle the record at its start.
  CrashWorld::Run activate_leaving_a_roaming_record(const std::string& template_name,
                                                     const std::vector<std::pair<std::string, Json>>& command) {
    CrashWorld& w = *world_;
    const fs::path log = dir_ / "activation-calls.log";
    w.load_template(template_name);
    w.host(url(), {{"activate_profile", client_args(w, {{"id", first_}})}}, 0, log);
    const fs::path root = roaming();
    const long at = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
      return c.call.starts_with("rename") && fs::path(c.path) == root / "config.json";
    });
    EXPECT_NE(at, 0) << "the activation writes no roaming config.json";
    w.load_template(template_name);
    auto run = w.host(url(), {{"activate_profile", client_args(w, {{"id", first_}})}}, test::Fault{.at = at, .action = "EIO"});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1];
    EXPECT_TRUE(fs::exists(root / "profile-activation.json")) << "no roaming record waits";
    const int claim = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(claim, 0);
    EXPECT_EQ(::flock(claim, LOCK_SH), 0);
    auto answered = w.host(url(), command);
    ::close(claim);
    return answered;
  }

  std::string first_;
  std::string second_;
};

TEST_F(ActivationCrash, EveryKillLeavesOneProfilesSettings) {
  CrashWorld& w = *world_;
  const fs::path log = dir_ / "activation-calls.log";
  auto counted = w.host(url(), {{"activate_profile", client_args(w, {{"id", first_}})}}, 0, log);
  ASSERT_EQ(counted.answers[1]["ok"], true) << counted.answers[1];
  ASSERT_EQ(folder_profile(configs()), "first");
  const long total = test::logged_calls(log);
  ASSERT_GT(total, 0);

  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE(fmt::format("killed at call {} of {}", n, total));
    w.load_template("second-active");
    auto killed = w.host(url(), {{"activate_profile", client_args(w, {{"id", first_}})}}, n);
    ASSERT_TRUE(killed.killed()) << killed.child.err;
    std::string left = folder_profile(configs());
    EXPECT_TRUE(left == "first" || left == "second") << left;
    // A fresh start settles the roaming copies as it settles the work record, before
    // any profile command runs.
    auto started = w.host(url(), {{"get_settings", Json::object()}});
    ASSERT_EQ(started.answers[1]["ok"], true) << started.answers[1];
    std::string at_start = folder_profile(roaming());
    EXPECT_TRUE(at_start == "first" || at_start == "second") << "roaming copies at start: " << at_start;
    EXPECT_FALSE(fs::exists(roaming() / "profile-activation.json"));

    // The next profile command settles, reads the settings as one profile and saves them.
    auto next = w.host(url(), {{"save_profile", client_args(w, {{"name", "after"}})}});
    ASSERT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_EQ(stored_profile("after"), left);
    EXPECT_EQ(folder_profile(configs()), left);
    std::string copies = folder_profile(roaming());
    EXPECT_TRUE(copies == "first" || copies == "second") << "roaming copies: " << copies;
    EXPECT_EQ(w.temporary_leftovers(), std::vector<std::string>());
  }
}

// An error at any write of the activation (the roaming record's included): either the
// answer is an error and the client keeps the second profile, or it is ok and holds the
// first; the next command still reads one profile's settings.
TEST_F(ActivationCrash, EveryErrorLeavesOneProfilesSettings) {
  CrashWorld& w = *world_;
  const fs::path log = dir_ / "activation-calls.log";
  w.host(url(), {{"activate_profile", client_args(w, {{"id", first_}})}}, 0, log);
  const long total = test::logged_calls(log);
  ASSERT_GT(total, 0);
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE(fmt::format("EIO at call {} of {}", n, total));
    w.load_template("second-active");
    auto run = w.host(url(), {{"activate_profile", client_args(w, {{"id", first_}})}}, test::Fault{.at = n, .action = "EIO"});
    ASSERT_FALSE(run.killed()) << run.child.err;
    ASSERT_TRUE(run.answers.count(1)) << run.child.err;
    std::string left = folder_profile(configs());
    if (run.answers[1]["ok"] == true) {
      EXPECT_EQ(left, "first");
    } else {
      EXPECT_EQ(left, "second") << run.answers[1];
      EXPECT_TRUE(run.answers[1]["error"].is_object()) << run.answers[1];
    }
    auto next = w.host(url(), {{"save_profile", client_args(w, {{"name", "after"}})}});
    ASSERT_EQ(next.answers[1]["ok"], true) << next.answers[1];
    EXPECT_EQ(stored_profile("after"), left);
    std::string copies = folder_profile(roaming());
    EXPECT_TRUE(copies == "first" || copies == "second") << "roaming copies: " << copies;
    EXPECT_EQ(w.temporary_leftovers(), std::vector<std::string>());
  }
}

// What the user keeps in the settings folder beside the mod pack's documents: a link to
// a file shared with another client, a FIFO, and a private file with an old time. An
// activation changes none of them, and a snapshot gives each back as it was.
TEST_F(ActivationCrash, TheUsersOwnEntriesInTheSettingsFolderStandAsTheyWere) {
  CrashWorld& w = *world_;
  const fs::path shared = w.work() / "shared-keys.ini";
  test::write_file(shared, "[keys]");
  fs::create_symlink(shared, configs() / "keys.ini");
  ASSERT_EQ(::mkfifo((configs() / "pipe").c_str(), 0640), 0);
  test::write_file(configs() / "private.txt", "mine");
  ASSERT_EQ(::chmod((configs() / "private.txt").c_str(), 0600), 0);
  const struct timespec old[2] = {{1'500'000'000, 0}, {1'500'000'000, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (configs() / "private.txt").c_str(), old, 0), 0);
  auto stand_as_they_were = [&] {
    EXPECT_EQ(fs::read_symlink(configs() / "keys.ini"), shared);
    EXPECT_EQ(test::read_file(shared), "[keys]");
    struct stat pipe {};
    ASSERT_EQ(::lstat((configs() / "pipe").c_str(), &pipe), 0);
    EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
    EXPECT_EQ(pipe.st_mode & 07777, 0640u);
    struct stat mine {};
    ASSERT_EQ(::lstat((configs() / "private.txt").c_str(), &mine), 0);
    EXPECT_EQ(test::read_file(configs() / "private.txt"), "mine");
    EXPECT_EQ(mine.st_mode & 07777, 0600u);
    EXPECT_EQ(mine.st_mtim.tv_sec, old[1].tv_sec);
    EXPECT_EQ(mine.st_mtim.tv_nsec, old[1].tv_nsec);
  };

  w.must(url(), "activate_profile", client_args(w, {{"id", first_}}));
  EXPECT_EQ(folder_profile(configs()), "first");
  stand_as_they_were();

  Json snapshots = w.must(url(), "create_snapshot", client_args(w));
  const std::string id = snapshots[0]["id"].get<std::string>();
  for (const char* name : {"keys.ini", "pipe", "private.txt"}) fs::remove(configs() / name);
  w.must(url(), "restore_snapshot", client_args(w, {{"id", id}}));
  EXPECT_EQ(folder_profile(configs()), "first");
  stand_as_they_were();
}

// An uninstall that removes the settings takes the roaming copies away: no later start
// may write them back from the waiting record.
TEST_F(ActivationCrash, AnUninstallRemovingTheSettingsIsNotUndoneByAWaitingRoamingRecord) {
  CrashWorld& w = *world_;
  const Json request = {{"request", {{"clientPath", w.client().native()}, {"restoreSnapshot", false}, {"removeConfig", true}}}};
  auto removed = activate_leaving_a_roaming_record("second-active", {{"uninstall_modpack", request}});
  ASSERT_EQ(removed.answers[1]["ok"], true) << removed.answers[1];
  EXPECT_FALSE(fs::exists(roaming() / "config.json")) << "the uninstall left the roaming config.json";

  // The next start, with the root free again.
  auto started = w.host(url(), {{"get_settings", Json::object()}});
  ASSERT_EQ(started.answers[1]["ok"], true) << started.answers[1];
  for (const char* name : {"config.json", "components.json", "profiles.json"}) {
    EXPECT_FALSE(fs::exists(roaming() / name)) << name << " is back in the roaming root after the uninstall removed it";
  }
}

// A restore writes the roaming copies of the settings it brings back: no later start
// writes the waiting record's older ones over them.
TEST_F(ActivationCrash, ARestoresRoamingCopiesAreNotOverwrittenByAWaitingRoamingRecord) {
  CrashWorld& w = *world_;
  w.load_template("second-active");
  auto taken = w.host(url(), {{"create_snapshot", client_args(w)}});
  ASSERT_EQ(taken.answers[1]["ok"], true) << taken.answers[1];
  // The answer lists the snapshots, the newest first.
  ASSERT_TRUE(taken.answers[1]["value"].is_array() && !taken.answers[1]["value"].empty()) << taken.answers[1];
  const std::string id = taken.answers[1]["value"][0]["id"];
  w.save_template("second-saved");
  auto restored = activate_leaving_a_roaming_record("second-saved", {{"restore_snapshot", client_args(w, {{"id", id}})}});
  ASSERT_EQ(restored.answers[1]["ok"], true) << restored.answers[1];
  ASSERT_EQ(folder_profile(configs()), "second");

  auto started = w.host(url(), {{"get_settings", Json::object()}});
  ASSERT_EQ(started.answers[1]["ok"], true) << started.answers[1];
  EXPECT_EQ(folder_profile(roaming()), "second");
  EXPECT_EQ(folder_profile(configs()), "second");
}

// What stands under the roaming record's name and is no file (a folder of the user's) is
// kept aside, never removed: the keeping aside failing once (EIO) before a restore writes
// the roaming copies leaves it where it is.
TEST_F(ActivationCrash, AFolderInTheRoamingRecordsPlaceOutlastsAFailureToKeepItAside) {
  CrashWorld& w = *world_;
  w.load_template("second-active");
  auto taken = w.host(url(), {{"create_snapshot", client_args(w)}});
  ASSERT_EQ(taken.answers[1]["ok"], true) << taken.answers[1];
  const std::string id = taken.answers[1]["value"][0]["id"];
  const fs::path planted = roaming() / "profile-activation.json";
  test::write_file(planted / "inside.txt", "the user's file");
  w.save_template("planted");
  // The roaming root held as a second process of ours holds it: the host's start leaves it.
  auto restore = [&](std::optional<long> fail_at, const fs::path& log) {
    const int claim = ::open(roaming().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(claim, LOCK_SH), 0);
    test::Fault fault{.log = log};
    if (fail_at) fault = {.at = *fail_at, .action = "EIO"};
    auto run = w.host(url(), {{"restore_snapshot", client_args(w, {{"id", id}})}}, fault);
    ::close(claim);
    return run;
  };
  const fs::path log = dir_ / "restore-calls.log";
  ASSERT_EQ(restore(std::nullopt, log).answers[1]["ok"], true);
  const long at = test::first_call(test::read_calls(log), [&](const test::LoggedCall& c) {
    return c.call.starts_with("rename") && fs::path(c.path).parent_path() == roaming() &&
           fs::path(c.path).filename().native().starts_with("profile-activation.json");
  });
  ASSERT_NE(at, 0) << "the restore never keeps the planted folder aside";
  w.load_template("planted");
  auto run = restore(at, {});
  EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1];
  bool kept = false;
  for (const auto& e : fs::directory_iterator(roaming())) {
    if (e.path().filename().native().starts_with("profile-activation.json") && fs::exists(e.path() / "inside.txt")) {
      kept = true;
    }
  }
  EXPECT_TRUE(kept) << "the user's folder in the record's place was removed";
}

}  // namespace
}  // namespace velkaro

// A settings document that exists but cannot be read (an EIO at its open or read through
// the preloaded call counter) is never taken as a missing one: the command answers "io",
// and where the read comes before the command's first change, every file is as it was;
// once the change stands, only its read-back failed and the answer is ok.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
using test::Fault;
using test::read_calls;

// Opens for writing are logged under the same names; ours open only temporary names so.
bool is_read(const test::LoggedCall& c) {
  if (c.call.starts_with("open") || c.call == "fopen") return !test::is_temporary_name(fs::path(c.path).filename().native());
  return c.call.starts_with("read") || c.call.starts_with("pread");
}

class FailedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_release_folder(dir_ / "releases", {{test::kCrashGame, "2.4.0", "compatible", {{.id = "alpha"}}}});
    world_.emplace(dir_.path());
    service_.emplace(dir_ / "releases", world_->keys().secret_key);
    const CrashWorld& w = *world_;
    Json client = w.client().native();
    test::write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
    write_settings(R"({"volume": 1})", R"({"alpha": {"k": 1}})");
    w.must(url(), "prepare_install", {{"clientPath", client}});
    // The snapshot taken on the way holds these settings.
    w.must(url(), "install_modpack",
           {{"request", {{"clientPath", client}, {"components", {"alpha"}}, {"removeOthers", Json::array()}}}});
    Json saved = w.must(url(), "save_profile", {{"clientPath", client}, {"name", "first"}});
    profile_id_ = saved["profiles"][0]["id"].get<std::string>();
    // Both copies written, then the client's own ones changed by the game: the roaming
    // copies are the older ones.
    w.must(url(), "activate_profile", {{"clientPath", client}, {"id", profile_id_}});
    write_settings(R"({"volume": 3, "extra": true})", R"({"alpha": {"k": 3, "j": 0}})");
    for (const auto& e : fs::directory_iterator(w.client_state() / "backups")) snapshot_ = e.path().filename().native();
    w.save_template("changed");
  }

  const std::string& url() const { return service_->url(); }
  fs::path configs() const { return world_->client() / "mods" / "configs" / "velkaro"; }
  fs::path roaming() const { return world_->work() / "roaming"; }

  void write_settings(std::string_view config, std::string_view components) const {
    test::write_file(configs() / "config.json", config);
    test::write_file(configs() / "components.json", components);
    // Newer than any save the manager made before.
    for (const char* name : {"config.json", "components.json"}) {
      fs::last_write_time(configs() / name, fs::file_time_type::clock::now() + std::chrono::seconds(10));
    }
  }

  // The client's own files of a state.
  static Digests client_files(const Digests& state) {
    Digests out;
    for (const auto& [path, digest] : state) {
      if (path.starts_with("client/")) out.emplace(path, digest);
    }
    return out;
  }
  Digests client_files() const { return client_files(files()); }

  // The client's folder and the roaming copies.
  Digests files() const {
    Digests out = world_->client_digests();
    for (auto& [path, digest] : test::tree_digests(roaming())) out["roaming/" + path] = digest;
    return out;
  }

  test::TempDir dir_;
  std::optional<CrashWorld> world_;
  std::optional<test::ReleaseServiceProcess> service_;
  std::string profile_id_;
  std::string snapshot_;
};

TEST_F(FailedReads, AnUnreadableSettingsDocumentFailsTheCommandWithIo) {
  ASSERT_FALSE(snapshot_.empty());
  struct Case {
    std::string cmd;
    Json args;
    // The documents whose reads fail, one run for each open or read of them.
    std::vector<fs::path> documents;
    // A failure puts back what the command changed before it.
    bool puts_back = false;
  };
  Json client = world_->client().native();
  const std::vector<fs::path> settings = {configs() / "config.json",     configs() / "components.json",
                                          configs() / "profiles.json",   roaming() / "config.json",
                                          roaming() / "components.json", roaming() / "profiles.json"};
  const Case cases[] = {
      {"activate_profile", {{"clientPath", client}, {"id", profile_id_}}, settings},
      {"save_profile", {{"clientPath", client}, {"name", "second"}}, settings},
      // The restored documents are read to be stamped as the newer copies.
      {"restore_snapshot",
       {{"clientPath", client}, {"id", snapshot_}},
       {configs() / "config.json", configs() / "components.json"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    world_->load_template("changed");
    const Digests before = files();
    fs::path log = dir_ / (c.cmd + ".log");
    fs::remove(log);
    auto clean = world_->host(url(), {{c.cmd, c.args}}, Fault{.reads = true, .log = log});
    ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
    ASSERT_NE(files(), before) << "the command changes nothing";

    const auto calls = read_calls(log);
    long first_change = 0;
    for (const auto& call : calls) {
      bool ours = call.path.starts_with(world_->client().native() + "/") ||
                  call.path.starts_with(roaming().native() + "/");
      if (ours && !is_read(call)) {
        first_change = call.n;
        break;
      }
    }
    std::size_t before_change = 0;
    for (const auto& document : c.documents) {
      for (const auto& call : calls) {
        if (call.path != document.native() || !is_read(call)) continue;
        SCOPED_TRACE(call.call + " " + call.path + " at call " + std::to_string(call.n));
        world_->load_template("changed");
        auto run = world_->host(url(), {{c.cmd, c.args}}, Fault{.at = call.n, .action = "EIO", .reads = true});
        ASSERT_TRUE(run.answers.contains(1)) << run.child.err.substr(0, 300);
        bool early = first_change == 0 || call.n < first_change;
        if (early) ++before_change;
        // Past the first change, a change that stands (only its read-back failed) is
        // answered ok.
        if (!early && !c.puts_back && run.answers[1]["ok"] == true) {
          EXPECT_NE(files(), before) << "answered ok with nothing changed";
          continue;
        }
        EXPECT_EQ(run.answers[1]["ok"], false) << run.answers[1];
        EXPECT_EQ(run.answers[1]["error"]["code"], "io") << run.answers[1];
        if (early || c.puts_back) {
          EXPECT_EQ(files(), before);
        } else {
          // A roaming copy may have been brought up to date on the way; the client's own
          // files never stand changed behind an error.
          EXPECT_EQ(client_files(), client_files(before)) << "answered io with the change standing";
        }
      }
    }
    if (!c.puts_back) {
      EXPECT_GT(before_change, 0u) << "no read of the documents before the first change";
    }
  }
}

// settings.json that the start could not read gives the defaults, but a save that
// follows never replaces it unseen: what it held is kept beside it first.
TEST_F(FailedReads, SettingsUnreadAtTheStartAreKeptBeforeASaveReplacesThem) {
  CrashWorld& w = *world_;
  const fs::path manager = roaming() / fsx::kManagerFolder;
  w.must(url(), "update_settings", {{"settings", {{"language", "en"}, {"manualClients", {"/games/first"}}}}});
  const std::string kept = test::read_file(manager / "settings.json");
  w.save_template("settings");
  const Json save = {{"settings", {{"notifications", false}}}};
  fs::path log = dir_ / "settings.log";
  fs::remove(log);
  w.host(url(), {{"update_settings", save}}, Fault{.reads = true, .log = log});
  std::size_t tried = 0;
  for (const auto& call : read_calls(log)) {
    if (call.path != (manager / "settings.json").native() || !is_read(call)) continue;
    // The start's own reads come before any command's.
    if (tried > 0 && call.call.starts_with("open")) break;
    SCOPED_TRACE(call.call + " at call " + std::to_string(call.n));
    ++tried;
    w.load_template("settings");
    auto run = w.host(url(), {{"update_settings", save}}, Fault{.at = call.n, .action = "EIO", .reads = true});
    ASSERT_EQ(run.answers[1]["ok"], true) << run.answers[1];
    bool found = false;
    for (const auto& e : fs::directory_iterator(manager)) {
      if (e.path().filename() != "settings.json" && e.is_regular_file()) found |= test::read_file(e.path()) == kept;
    }
    EXPECT_TRUE(found) << "the settings the start could not read are lost";
  }
  EXPECT_GT(tried, 0u) << "no read of settings.json";
}

// The new snapshot's description is read back: a read of it that fails answers
// snapshot_failed with no new snapshot left, and once the snapshot stands no failed read
// makes the answer an error.
TEST_F(FailedReads, ANewSnapshotStandsExactlyWhenItsAnswerIsOk) {
  const fs::path backups = world_->client_state() / "backups";
  auto snapshots = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(backups)) n += fs::is_regular_file(e.path() / "snapshot.ini") ? 1 : 0;
    return n;
  };
  const Json args = {{"clientPath", world_->client().native()}};
  world_->load_template("changed");
  const std::size_t before = snapshots();
  fs::path log = dir_ / "create_snapshot.log";
  fs::remove(log);
  auto clean = world_->host(url(), {{"create_snapshot", args}}, Fault{.reads = true, .log = log});
  ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
  ASSERT_EQ(snapshots(), before + 1);

  std::size_t tried = 0;
  for (const auto& call : read_calls(log)) {
    const fs::path path(call.path);
    // The old snapshot's description is only listed: a failed read leaves it out.
    if (!is_read(call) || path.filename() != "snapshot.ini" || path.parent_path().filename() == snapshot_) continue;
    SCOPED_TRACE(call.call + " " + call.path + " at call " + std::to_string(call.n));
    ++tried;
    world_->load_template("changed");
    auto run = world_->host(url(), {{"create_snapshot", args}}, Fault{.at = call.n, .action = "EIO", .reads = true});
    ASSERT_TRUE(run.answers.contains(1)) << run.child.err.substr(0, 300);
    const bool ok = run.answers[1]["ok"] == true;
    EXPECT_EQ(snapshots(), before + (ok ? 1 : 0)) << run.answers[1];
    if (!ok) {
      EXPECT_EQ(run.answers[1]["error"]["code"], "snapshot_failed") << run.answers[1];
    }
    EXPECT_TRUE(world_->temporary_leftovers().empty());
  }
  EXPECT_GT(tried, 0u);
}

}  // namespace
}  // namespace velkaro

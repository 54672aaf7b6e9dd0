// The preloaded call counter fails calls instead of killing: an EIO or a full disk at a
// chosen call of a host run comes back from the command as its error, and with the read
// side counted an EIO reaches the reads and the listings too.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Fault;
using test::LoggedCall;
using test::read_calls;

class InjectedErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_release_folder(dir_ / "releases", {{test::kCrashGame, "2.4.0", "compatible",
                                                    {{.id = "alpha"}, {.id = "beta"}}}});
    world_.emplace(dir_.path());
    service_.emplace(dir_ / "releases", world_->keys().secret_key);
    test::write_client_folder(world_->client(), {.version = "v.1.36.0.1 #1"});
    world_->must(service_->url(), "prepare_install", {{"clientPath", world_->client().native()}});
    world_->save_template("fresh");
  }

  Json install() const {
    return {{"request", {{"clientPath", world_->client().native()}, {"components", {"alpha", "beta"}},
                         {"removeOthers", Json::array()}}}};
  }

  // The install's calls, counted without acting.
  std::vector<LoggedCall> measure(bool reads) {
    world_->load_template("fresh");
    fs::path log = dir_ / (reads ? "reads.log" : "writes.log");
    auto run = world_->host(service_->url(), {{"install_modpack", install()}}, Fault{.reads = reads, .log = log});
    EXPECT_EQ(run.answers[1]["ok"], true) << run.answers[1];
    return read_calls(log);
  }

  CrashWorld::Run install_with(const Fault& fault) {
    world_->load_template("fresh");
    return world_->host(service_->url(), {{"install_modpack", install()}}, fault);
  }

  test::TempDir dir_;
  std::optional<CrashWorld> world_;
  std::optional<test::ReleaseServiceProcess> service_;
};

// The first call of a name below `folder` ending in `suffix`.
long first_call(const std::vector<LoggedCall>& calls, const std::string& call, const fs::path& folder,
                std::string_view suffix) {
  return test::first_call(calls, [&](const LoggedCall& c) {
    return c.call == call && c.path.starts_with(folder.native() + "/") && c.path.ends_with(suffix);
  });
}

bool takes_space(const LoggedCall& c) {
  return c.call.find("write") != std::string::npos || c.call == "copy_file_range" || c.call == "ioctl_ficlone";
}

TEST_F(InjectedErrors, AFailedCallIsTheCommandsError) {
  auto calls = measure(false);
  long at = first_call(calls, "renameat2", world_->mods(), ".mtmod");
  ASSERT_GT(at, 0);
  for (const char* action : {"EIO", "ENOSPC"}) {
    SCOPED_TRACE(action);
    fs::path log = dir_ / (std::string(action) + ".log");
    auto run = install_with({.at = at, .action = action, .log = log});
    EXPECT_EQ(run.child.exit_status, 0) << run.child.err;
    ASSERT_EQ(run.answers[1]["ok"], false) << run.answers[1];
    EXPECT_EQ(run.answers[1]["error"]["code"], action == std::string("EIO") ? "io" : "disk_full") << run.answers[1];
    auto failed = read_calls(log);
    ASSERT_GE(failed.size(), static_cast<std::size_t>(at));
    EXPECT_EQ(failed[at - 1].mark, action);
  }
}

// The host's own log write fails first, which it passes over: an EIO there leaves the
// install whole, a full disk fails its first new file and every write after, while its
// renames and unlinks still run.
TEST_F(InjectedErrors, OnlyAFullDiskStaysFull) {
  auto calls = measure(false);
  long at = first_call(calls, "write", world_->state_root(), "manager.log");
  ASSERT_GT(at, 0);
  ASSERT_LT(at, first_call(calls, "openat", world_->mods(), ".mtmod.part"));

  fs::path eio_log = dir_ / "eio.log";
  auto eio = install_with({.at = at, .action = "EIO", .log = eio_log});
  EXPECT_EQ(eio.answers[1]["ok"], true) << eio.answers[1];
  for (const auto& c : read_calls(eio_log)) EXPECT_EQ(c.mark, c.n == at ? "EIO" : "") << c.n << " " << c.call;

  fs::path full_log = dir_ / "full.log";
  auto full = install_with({.at = at, .action = "ENOSPC", .log = full_log});
  ASSERT_EQ(full.answers[1]["ok"], false) << full.answers[1];
  EXPECT_EQ(full.answers[1]["error"]["code"], "disk_full") << full.answers[1];
  std::size_t failed_after = 0;
  for (const auto& c : read_calls(full_log)) {
    if (c.n <= at) continue;
    SCOPED_TRACE(std::to_string(c.n) + " " + c.call + " " + c.path);
    if (takes_space(c)) {
      EXPECT_EQ(c.mark, "ENOSPC");
    } else if (c.call.starts_with("rename") || c.call.starts_with("unlink")) {
      EXPECT_EQ(c.mark, "");
    }
    if (c.mark == "ENOSPC") ++failed_after;
  }
  EXPECT_GT(failed_after, 0u);
  EXPECT_EQ(world_->temporary_leftovers(), std::vector<std::string>());
}

TEST_F(InjectedErrors, TheReadSideCountsAndAFailedReadIsTheCommandsError) {
  auto writes = measure(false);
  auto reads = measure(true);
  ASSERT_GT(reads.size(), writes.size());
  auto has = [&](const std::string& call) {
    return std::any_of(reads.begin(), reads.end(), [&](const LoggedCall& c) { return c.call == call; });
  };
  EXPECT_TRUE(has("readdir"));
  EXPECT_TRUE(has("read") || has("pread"));

  // An EIO at the first read of a staged package: the install answers the error.
  long at = test::first_call(
      reads, [](const LoggedCall& c) { return (c.call == "read" || c.call == "pread") && c.path.ends_with(".mtmod.part"); });
  ASSERT_GT(at, 0);
  auto run = install_with({.at = at, .action = "EIO", .reads = true});
  ASSERT_EQ(run.answers[1]["ok"], false) << run.answers[1];
  EXPECT_EQ(run.answers[1]["error"]["code"], "io") << run.answers[1];
}

}  // namespace
}  // namespace velkaro

// The self-update killed or failed at each of its file calls: once the program starts
// again, or updates again, nothing of the update is left beside it, while entries that
// only look like an update's file stay as they were.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/crash_world.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::Fault;

constexpr std::string_view kOld = "the old program";
constexpr std::string_view kNew = "the new program";

// The id of a process that has ended.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Each entry of the folder as it stands: a file's bytes, a link's target, a folder's files.
std::map<std::string, std::string> entries(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().native();
    if (entry.is_symlink()) {
      out[name] = "link to " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_directory()) {
      for (const auto& inner : fs::directory_iterator(entry.path())) {
        out[name + "/" + inner.path().filename().native()] = test::read_file(inner.path());
      }
    } else {
      out[name] = test::read_file(entry.path());
    }
  }
  return out;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    test::write_file(dir / "victim", "the user's");
  }

  // The program and, beside it, the user's entries that resemble an update's file of a
  // process that has ended: a name without the start time, a link and a folder of the
  // exact form, a number with a leading zero, another program's, a counter of 0, a
  // longer name, and (where the test may give files away) another user's file.
  void reset() {
    fs::remove_all(bin);
    fs::create_directories(bin);
    test::write_file(program, std::string(kOld));
    const std::string gone = std::to_string(dead_);
    for (const std::string& name : {"velkaro-manager." + gone + ".vrk-new", "velkaro-manager." + gone + "-01234.vrk-new",
                                   "other-program." + gone + "-1234.vrk-new", "velkaro-manager." + gone + "-1234-0.vrk-new",
                                   "velkaro-manager." + gone + "-1234.vrk-new.txt"}) {
      test::write_file(bin / name, "the user's " + name);
    }
    fs::create_symlink(dir / "victim", bin / ("velkaro-manager." + gone + "-1234.vrk-new"));
    test::write_file(bin / ("velkaro-manager." + gone + "-1234-1.vrk-new") / "inner", "the user's folder");
    if (::geteuid() == 0) {
      const fs::path others = bin / ("velkaro-manager." + gone + "-1235.vrk-new");
      test::write_file(others, "another user's");
      ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    users_ = entries(bin);
    users_.erase("velkaro-manager");
  }

  Json probe(const std::string& mode, const Fault& fault = {}) const {
    auto result = test::run_with_fault({VELKARO_SWAP_PROBE_PATH, mode, program.native()}, {}, bin, fault);
    auto lines = test::split_lines(result.out);
    Json answer = lines.empty() ? Json() : Json::parse(lines.front(), nullptr, false);
    return answer.is_object() ? answer : Json();
  }

  // The folder holds the program, old or new and whole, and the user's entries unchanged.
  void expect_only_the_program_and_the_users() const {
    auto now = entries(bin);
    ASSERT_TRUE(now.contains("velkaro-manager"));
    const std::string program_bytes = now["velkaro-manager"];
    EXPECT_TRUE(program_bytes == kOld || program_bytes == kNew) << program_bytes;
    now.erase("velkaro-manager");
    EXPECT_EQ(now, users_);
    EXPECT_EQ(test::read_file(dir / "victim"), "the user's");
  }

  // Whether something beside the program is neither the program nor the user's.
  bool update_left_something() const {
    auto now = entries(bin);
    now.erase("velkaro-manager");
    return now != users_;
  }

  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path program = bin / "velkaro-manager";
  pid_t dead_ = ended_process();
  std::map<std::string, std::string> users_;
};

TEST_F(SelfUpdate, AKilledOrFailedUpdateLeavesNothingOnceTheProgramStartsOrUpdatesAgain) {
  reset();
  const fs::path log = dir / "count.log";
  ASSERT_EQ(probe("self-update", {.log = log})["ok"], true);
  EXPECT_EQ(test::read_file(program), kNew);
  const long calls = test::logged_calls(log);
  ASSERT_GE(calls, 3);

  int left_by_kills = 0;
  for (const std::string action : {"kill", "EIO"}) {
    for (long at = 1; at <= calls; ++at) {
      SCOPED_TRACE(action + " at call " + std::to_string(at));
      reset();
      Json answer = probe("self-update", {.at = at, .action = action});
      if (action == "EIO") {
        // The update's own undo: nothing is left even before a start.
        EXPECT_FALSE(update_left_something());
        expect_only_the_program_and_the_users();
        continue;
      }
      left_by_kills += update_left_something() ? 1 : 0;
      ASSERT_EQ(probe("start")["ok"], true);
      expect_only_the_program_and_the_users();
    }
  }
  EXPECT_GT(left_by_kills, 0) << "no kill left a file to remove";

  // The next update after a kill finds the leftover too, and puts the new program in place.
  reset();
  probe("self-update", {.at = calls, .action = "kill"});
  ASSERT_TRUE(update_left_something());
  ASSERT_EQ(probe("self-update")["ok"], true);
  EXPECT_EQ(test::read_file(program), kNew);
  expect_only_the_program_and_the_users();
}

// A start while an update runs (paused at its last call, the rename) leaves the update's
// file to it, and the update then ends in place.
TEST_F(SelfUpdate, AStartLeavesTheFileOfAnUpdateStillRunning) {
  reset();
  const fs::path log = dir / "count.log";
  ASSERT_EQ(probe("self-update", {.log = log})["ok"], true);
  const long calls = test::logged_calls(log);
  reset();
  bool left_alone = false;
  auto [paused, answer] = test::run_paused(
      calls, false, dir / "go", [&](const Fault& fault) { return probe("self-update", fault); },
      [&] {
        ASSERT_TRUE(update_left_something());
        ASSERT_EQ(probe("start")["ok"], true);
        left_alone = update_left_something();
      });
  ASSERT_TRUE(paused);
  EXPECT_TRUE(left_alone);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(test::read_file(program), kNew);
  expect_only_the_program_and_the_users();
}

}  // namespace
}  // namespace velkaro

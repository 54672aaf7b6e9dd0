/*
 * Runs the current test again in a child process, optionally with a preloaded library, and returns
 * how the child ended together with the file calls it logged. Settings travel through environment
 * variables: the world path tells the test body that it is in the rerun, and the KILL_AT_ ones
 * carry roots, call number and log path.
 */
#include "support/killed_run.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velkaro::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kWorldVariable = "VELKARO_KILLED_RUN_WORLD";

std::vector<CountedCall> read_log(const fs::path& log) {
  std::vector<CountedCall> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    CountedCall c;
    std::string path;
    // Skips a line that lacks a number, a call name or a path, such as one cut short.
    if (!(words >> c.n >> c.call >> path)) continue;
    c.path = path;
    calls.push_back(std::move(c));
  }
  return calls;
}
}  // namespace

bool can_kill_at_calls() {
#ifdef VELKARO_KILL_AT_CALL_PATH
  return true;
#else
  return false;
#endif
}

std::optional<fs::path> killed_run_world() {
  const char* world = std::getenv(kWorldVariable);
  if (world == nullptr || *world == '\0') return std::nullopt;
  return fs::path(world);
}

// Must be called while a test is running, since the filter is built from the current test's names.
KilledRun run_killed_at(const fs::path& world, const std::vector<fs::path>& roots, long at) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ChildOptions options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(),
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::string joined;
  for (const fs::path& root : roots) joined += (joined.empty() ? "" : ":") + root.string();
  const fs::path child_tmp = world / "child-tmp";
  const fs::path log = child_tmp / "calls.log";
  fs::create_directories(child_tmp);
  // A log left by an earlier run in the same world would otherwise be read as this run's calls.
  fs::remove(log);
  options.env = {{kWorldVariable, world.string()},
                 {"TMPDIR", child_tmp.string()},
                 {"KILL_AT_ROOT", joined},
                 {"KILL_AT_CALL", std::to_string(at)},
                 {"KILL_AT_LOG", log.string()}};
#ifdef VELKARO_KILL_AT_CALL_PATH
  options.env["LD_PRELOAD"] = VELKARO_KILL_AT_CALL_PATH;
#endif
  KilledRun run{run_child(options), {}};
  run.calls = read_log(log);
  return run;
}

}  // namespace velkaro::test

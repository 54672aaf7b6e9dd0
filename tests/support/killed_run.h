// A test that kills its own work at chosen file calls: the test program runs again with
// only the current test and the preloaded call counter (tests/crash/kill_at_call.cpp),
// and the test's body, seeing the world folder it is given, does only the work to kill.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace velkaro::test {

// Where the counter is built (not beside the sanitizers' runtimes).
bool can_kill_at_calls();

// In a killed run: the world folder the test's own run made; nullopt in the test's own run.
std::optional<std::filesystem::path> killed_run_world();

// One changing call as the counter logs it: "renameat", "write", ... and the path it names.
struct CountedCall {
  long n = 0;
  std::string call;
  std::filesystem::path path;
  // The same kind of call in the same folder: the atomic writer's temporary names differ
  // from run to run.
  bool same_place(const CountedCall& other) const {
    return call == other.call && path.parent_path() == other.path.parent_path();
  }
  // "call <n> (<call> <path>)", for a message.
  std::string text() const { return "call " + std::to_string(n) + " (" + call + " " + path.native() + ")"; }
};

struct KilledRun {
  ChildResult child;
  // The calls it made, the one it was killed at last.
  std::vector<CountedCall> calls;
  bool killed() const { return child.exit_status == -1 && !child.timed_out; }
  // The run did its work and said so (the body's exit code 0).
  bool finished() const { return child.exit_status == 0; }
};

// Runs the current test again on `world`, counting the changing calls below `roots` (the
// child's own temporary folders lie in `world`/"child-tmp", which no root may hold),
// killed at call `at` (0 only counts).
KilledRun run_killed_at(const std::filesystem::path& world, const std::vector<std::filesystem::path>& roots, long at);

}  // namespace velkaro::test

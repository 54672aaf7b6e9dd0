// What every benchmark shares: options, interleaved timing, the printed rows.
//
// A benchmark program measures one area: for each size it runs our code and a
// reference (a plain tool or a bare loop doing the same work) in alternation, round
// after round, and prints the medians and their ratio, so that both see the same
// machine state. Sizes are 1 x, 4 x and 16 x the base workload (--smoke: a small one
// size run, used by CI only to keep the programs working).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::bench {

struct Options {
  // Multiples of the base workload to measure, in order.
  std::vector<int> scales{1, 4, 16};
  int rounds = 5;
  bool smoke = false;
};

// --smoke, --scale N (repeatable), --rounds N.
Options parse_options(int argc, char** argv);

struct Timing {
  double ours_seconds = 0;
  double reference_seconds = 0;
  double ratio() const { return reference_seconds > 0 ? ours_seconds / reference_seconds : 0; }
};

// Each round runs prepare, then ours, then prepare, then the reference (every other round
// the reference first); only ours and the reference are timed. Medians of the rounds.
Timing interleave(int rounds, const std::function<void()>& prepare, const std::function<void()>& ours,
                  const std::function<void()>& reference);

// The area's title and the column heads.
void print_header(std::string_view area);
// One row: the work, its size, both medians and the ratio ours / reference.
void print_row(std::string_view work, std::string_view size, const Timing& timing);
// Names per second of ours, for rows where a rate is the goal.
void print_rate(std::string_view work, std::string_view size, double items, const Timing& timing);

// A fresh folder under the temporary folder, removed at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a plain tool to its end with its output discarded; false when it failed.
bool run_tool(const std::vector<std::string>& argv);

// Deterministic filler bytes (not compressible to nothing, the same every run).
std::string filler_bytes(std::size_t size, std::uint64_t seed);

// Aborts the benchmark with a message when a step that must work did not.
[[noreturn]] void fail(std::string_view what);

}  // namespace velkaro::bench

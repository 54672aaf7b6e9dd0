/*
 * Runs the parts common to the benchmarks: it reads the options, times two pieces of work against
 * each other, prints the results and supplies scratch folders, child processes and filler data. A
 * program parses its options first, then hands its work to interleave for each scale and passes
 * the returned medians to the printing functions. Failures of required steps end in fail, which
 * exits the process, so callers need no error path after it.
 */
#include "bench_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

extern char** environ;

namespace velkaro::bench {
namespace {

// Takes a copy because it sorts. An even count averages the middle two, so 1, 2, 3, 4 gives 2.5;
// no values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Uses the steady clock, so that adjusting the system time during a run cannot distort the result.
double time_once(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  // Collected apart from the defaults, so the first --scale replaces 1, 4, 16 instead of adding to
  // them: --scale 4 --scale 1 measures 4, then 1.
  std::vector<int> scales;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--scale" && i + 1 < argc) {
      scales.push_back(std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      fail(fmt::format("unknown option {} (use --smoke, --scale N, --rounds N)", arg));
    }
  }
  if (!scales.empty()) options.scales = scales;
  // Applied after the loop, so --smoke overrides --scale and --rounds wherever it stands on the
  // command line.
  if (options.smoke) {
    options.scales = {0};  // 0: the smoke size, chosen by each benchmark
    options.rounds = 1;
  }
  return options;
}

Timing interleave(int rounds, const std::function<void()>& prepare, const std::function<void()>& ours,
                  const std::function<void()>& reference) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    auto run_ours = [&] {
      if (prepare) prepare();
      a.push_back(time_once(ours));
    };
    auto run_reference = [&] {
      if (prepare) prepare();
      b.push_back(time_once(reference));
    };
    // Swapping the order keeps one side from always running second on caches the other has warmed.
    // With 5 rounds ours goes first in rounds 0, 2 and 4.
    if (r % 2 == 0) {
      run_ours();
      run_reference();
    } else {
      run_reference();
      run_ours();
    }
  }
  return Timing{median(a), median(b)};
}

void print_header(std::string_view area) {
  // The widths must agree with those in print_row, where the ratio's 6 columns and its x fill the
  // 7 here.
  fmt::print("\n{}\n{:<44} {:>14} {:>12} {:>12} {:>7}\n", area, "work", "size", "ours ms", "ref ms", "ratio");
  std::fflush(stdout);
}

void print_row(std::string_view work, std::string_view size, const Timing& t) {
  fmt::print("{:<44} {:>14} {:>12.2f} {:>12.2f} {:>6.2f}x\n", work, size, t.ours_seconds * 1e3,
             t.reference_seconds * 1e3, t.ratio());
  std::fflush(stdout);
}

void print_rate(std::string_view work, std::string_view size, double items, const Timing& t) {
  double rate = t.ours_seconds > 0 ? items / t.ours_seconds : 0;
  fmt::print("{:<44} {:>14} {:>12.0f} names/s (ours)\n", work, size, rate);
  std::fflush(stdout);
}

Scratch::Scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkaro-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder");
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

bool run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; the spawn interface wants char* but
  // does not write to the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waits again when a signal interrupts the call, so that status is filled in before it is read.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A tool killed by a signal counts as failed, like one with a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string filler_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    // Takes the lowest byte first by shifting, so the bytes do not depend on the machine's byte
    // order. A size of 10 uses one draw for 8 bytes and one more for each of the last two.
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  for (; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

void fail(std::string_view what) {
  fmt::print(stderr, "benchmark failed: {}\n", what);
  std::exit(1);
}

}  // namespace velkaro::bench

// Runs a program with given input and environment and collects what it wrote.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkaro::test {

struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;
  long max_rss_kib = 0;  // the child's peak resident set size
};

struct ChildOptions {
  std::vector<std::string> argv;
  // Added to (or, with nullopt, removed from) the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  // Called for more input once `input` (and each earlier piece) is written; "" ends it.
  // Large inputs come this way, so the test never holds them whole.
  std::function<std::string()> more_input;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

ChildResult run_child(const ChildOptions& options);

std::vector<std::string> split_lines(const std::string& text);

}  // namespace velkaro::test

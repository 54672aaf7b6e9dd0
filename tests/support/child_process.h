// Runs a program with given input and environment and collects what it wrote.
#pragma once

#include <chrono>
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
};

struct ChildOptions {
  std::vector<std::string> argv;
  // Added to (or, with nullopt, removed from) the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

ChildResult run_child(const ChildOptions& options);

std::vector<std::string> split_lines(const std::string& text);

}  // namespace velkaro::test

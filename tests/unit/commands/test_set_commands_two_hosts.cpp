// Two hosts on one roaming root, saving sets at the same time: every set either of them
// acknowledged is in sets.json afterwards.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/json_io.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

test::ChildResult run_host(const TempDir& dir, const std::string& tag) {
  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH};
  options.env = {{"VELKARO_STATE_ROOT", (dir / ("state-" + tag)).string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"VELKARO_API_URL", "http://127.0.0.1:9"}};
  for (int i = 0; i < 6; ++i) {
    options.input += fmt::format(R"({{"id":{},"cmd":"save_set","args":{{"name":"{}{}","components":["a"]}}}})", i,
                                 tag, i) + "\n";
  }
  return test::run_child(options);
}

TEST(SetCommandsTwoHosts, NoAcknowledgedSetIsLost) {
  // One round loses a set more often than not when the changes are not serialized
  // across processes; a few rounds make a pass by luck unlikely.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    test::ChildResult a, b;
    std::thread first([&] { a = run_host(dir, "A"); });
    std::thread second([&] { b = run_host(dir, "B"); });
    first.join();
    second.join();

    std::set<std::string> acknowledged;
    for (const test::ChildResult* result : {&a, &b}) {
      ASSERT_FALSE(result->timed_out);
      ASSERT_EQ(result->exit_status, 0) << result->err;
      for (const auto& line : test::split_lines(result->out)) {
        Json answer = Json::parse(line);
        if (!answer["ok"].get<bool>()) continue;  // busy while the other held the library
        for (const Json& set : answer["value"]["sets"]) acknowledged.insert(set["id"].get<std::string>());
      }
    }
    Json stored = Json::parse(test::read_file(dir / "roaming" / "manager" / "sets.json"));
    std::set<std::string> kept;
    for (const Json& set : stored["sets"]) kept.insert(set["id"].get<std::string>());
    EXPECT_EQ(kept, acknowledged) << "round " << round;
  }
}

}  // namespace
}  // namespace velkaro

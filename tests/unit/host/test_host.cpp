// The headless host as a real process on pipes.
#include <gtest/gtest.h>

#include "json/json_io.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

using test::TempDir;

struct HostRun {
  int exit_status;
  std::vector<Json> lines;
};

HostRun run_host(const TempDir& dir, const std::string& input) {
  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH};
  options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"VELKARO_API_URL", "http://127.0.0.1:9"}};
  options.input = input;
  auto result = test::run_child(options);
  EXPECT_FALSE(result.timed_out);
  HostRun run{result.exit_status, {}};
  for (const auto& line : test::split_lines(result.out)) run.lines.push_back(Json::parse(line));
  return run;
}

std::string load_settings_language(const TempDir& dir) {
  auto text = test::read_file(dir / "roaming" / "manager" / "settings.json");
  return Json::parse(text)["language"].get<std::string>();
}

const Json* answer_for(const HostRun& run, const Json& id) {
  for (const auto& line : run.lines) {
    if (line.contains("id") && line["id"] == id) return &line;
  }
  return nullptr;
}

TEST(Host, AnswersEachRequestWithItsId) {
  TempDir dir;
  auto run = run_host(dir,
                      "{\"id\":1,\"cmd\":\"get_settings\",\"args\":{}}\n"
                      "{\"id\":{\"deep\":[1]},\"cmd\":\"take_deep_link\"}\n"
                      "{\"id\":\"u\",\"cmd\":\"update_settings\",\"args\":{\"settings\":{\"language\":\"en\"}}}\n"
                      "{\"id\":2,\"cmd\":\"no_such_command\",\"args\":{}}\n"
                      "{\"id\":3,\"cmd\":\"update_settings\",\"args\":{\"settings\":true}}\n");
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.lines.size(), 5u);

  auto* settings = answer_for(run, 1);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["ok"], true);
  EXPECT_EQ((*settings)["value"]["checkIntervalMinutes"], 30);

  auto* link = answer_for(run, Json{{"deep", {1}}});
  ASSERT_TRUE(link);
  EXPECT_TRUE((*link)["value"].is_null());

  auto* updated = answer_for(run, "u");
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["value"]["language"], "en");
  EXPECT_EQ(load_settings_language(dir), "en");

  auto* missing = answer_for(run, 2);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_EQ((*missing)["error"], "Command no_such_command not found");

  auto* invalid = answer_for(run, 3);
  ASSERT_TRUE(invalid);
  EXPECT_EQ((*invalid)["error"],
            "invalid args `settings` for command `update_settings`: invalid type: boolean `true`, expected "
            "struct ManagerSettings");
}

TEST(Host, RefusesLinesThatAreNotRequests) {
  TempDir dir;
  auto run = run_host(dir, "garbage\n[1,2]\n{\"cmd\":\"get_settings\"}\n{\"id\":1}\n{\"id\":1,\"cmd\":\"get_settings\",\"args\":[]}\n");
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.lines.size(), 5u);
  for (const auto& line : run.lines) {
    EXPECT_TRUE(line["id"].is_null());
    EXPECT_EQ(line["ok"], false);
    EXPECT_TRUE(line["error"].is_string());
  }
}

TEST(Host, EmptyInputEndsAtOnce) {
  TempDir dir;
  auto run = run_host(dir, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace velkaro

/*
 * Checks the version, folders and service address that app_info reports, with the address set
 * through the environment.
 */
#include <gtest/gtest.h>

#include "commands/app_commands.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

using test::ScopedEnv;

TEST(AppInfo, VersionAndFolders) {
  auto fixture = test::make_test_manager();
  ScopedEnv api("VELKARO_API_URL", "http://127.0.0.1:9/");
  auto answer = test::call_command(*fixture->manager, "app_info");
  ASSERT_TRUE(answer.ok);
  // Compared as dumped text, so the order of the keys counts too; the address loses the slash it
  // was set with.
  EXPECT_EQ(answer.json, OrderedJson({{"version", "0.1.0"},
                                      {"stateRoot", fixture->state_root().native()},
                                      {"roamingRoot", fixture->roaming_root().native()},
                                      {"logsDir", (fixture->state_root() / "manager" / "logs").native()},
                                      {"apiUrl", "http://127.0.0.1:9"}})
                             .dump());
}

}  // namespace
}  // namespace velkaro

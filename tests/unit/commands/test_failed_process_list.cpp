// A process list that cannot be taken (its folder cannot be listed) cannot tell that the
// game is not running: every command that changes a client answers the list's error and
// changes nothing.
#include "install_world.h"
#include "clients/process_list.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::call;

using FailedProcessList = test::InstallWorld;

// The setup gives the commands real work, so that none can end early with an answer that has
// nothing to do with the process list.
TEST_F(FailedProcessList, EveryChangingCommandAnswersItsErrorAndChangesNothing) {
  publish();
  ASSERT_TRUE(install({"alpha"}).ok);
  // The second installation finds an earlier one to keep, so there is a snapshot whose id
  // restore_snapshot can be given.
  ASSERT_TRUE(install({"alpha", "delta"}).ok);
  const Json at = {{"clientPath", client.native()}};
  auto listed = call(manager, "list_snapshots", at);
  ASSERT_TRUE(listed.ok && !listed.value.empty()) << listed.value;
  const std::string snapshot = listed.value[0]["id"];
  // A newer release gives the update something to fetch, and the package deleted next gives
  // restore_missing something to put back.
  publish("2.5.0");
  fs::remove(mods / file("delta"));

  // Copies the client path and adds a command's own arguments to it.
  auto with = [&](Json extra) {
    Json args = at;
    for (const auto& [key, value] : extra.items()) args[key] = value;
    return args;
  };
  const std::pair<const char*, Json> commands[] = {
      {"install_modpack",
       {{"request",
         {{"clientPath", client.native()}, {"components", {"delta"}}, {"removeOthers", Json::array()},
          {"takeSnapshot", true}, {"excludedDependencies", Json::array()}}}}},
      {"set_component_enabled", with({{"componentId", "alpha"}, {"enabled", false}})},
      {"update_modpack", at},
      {"migrate_modpack", at},
      {"restore_snapshot", with({{"id", snapshot}})},
      {"restore_missing", at},
      {"uninstall_modpack", {{"request", {{"clientPath", client.native()}, {"removeConfig", true}}}}},
      {"clear_cache", with({{"ids", Json::array()}})},
      {"save_profile", with({{"name", "Main"}})},
  };
  const fs::path proc = fixture->dir / "no-proc";
  // Set only after the installations above, which need a working process list. The folder
  // "no-proc" is never created, so listing it fails.
  set_process_source(std::make_shared<ProcScanSource>(proc));
  const auto before = trees();
  for (const auto& [command, args] : commands) {
    auto answer = call(manager, command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value["code"], "io") << command << ": " << answer.value;
    // The message has to name the folder that could not be listed, which tells this error from
    // other "io" failures.
    EXPECT_NE(answer.value.value("message", std::string()).find(proc.native()), std::string::npos) << answer.value;
    EXPECT_EQ(trees(), before) << command;
  }
}

}  // namespace
}  // namespace velkaro

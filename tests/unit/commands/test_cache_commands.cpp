/*
 * Runs scan_cache and clear_cache against two client folders and a web cache that lies outside
 * both. SetUp writes files of known size, so totals and freed bytes can be checked exactly. The
 * refusal tests cover an old client, a held operation lock and a running game; the last two also
 * check that the cache file is still there.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clients/running_game.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/process_fixture.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::ScopedEnv;

struct CacheCommands : ::testing::Test {
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  // Both variables are overridden for the fixture's lifetime, to keep the user's own Wine prefix
  // and roaming folder out of the scan.
  ScopedEnv wine_prefix{"WINEPREFIX", (fixture->dir / "no-prefix").native()};
  ScopedEnv roaming{"VELKARO_ROAMING_ROOT", manager.roaming_root.native()};
  fs::path first = fixture->dir / "First";
  fs::path second = fixture->dir / "Second";
  fs::path web_cache = fixture->dir / "Lesta" / "MirTankov" / "web_cache";

  void SetUp() override {
    test::write_client_folder(first);
    test::write_client_folder(second);
    manager.settings.value.manual_clients = {first, second};
    manager.settings.value.selected_client = first;
    test::write_file(fixture->dir / "Lesta" / "MirTankov" / "preferences.xml", "<x/>");
    test::write_file(web_cache / "a.bin", std::string(4, 'a'));
    test::write_file(first / "win64" / "logs" / "game.log", std::string(6, 'l'));
  }
};

TEST_F(CacheCommands, ScanThenClear) {
  // A null path means the selected client, which SetUp made the first one; its log folder is the
  // second target.
  auto scan = call(manager, "scan_cache", {{"clientPath", nullptr}});
  ASSERT_TRUE(scan.ok) << scan.value;
  // 4 bytes of a.bin and 6 of game.log; the 4 bytes of preferences.xml beside the cache are not
  // counted.
  EXPECT_EQ(scan.value["totalBytes"], 10);
  ASSERT_EQ(scan.value["targets"].size(), 2u);
  EXPECT_EQ(scan.value["targets"][0]["id"], "MirTankov/web_cache");
  EXPECT_EQ(scan.value["targets"][1]["id"], "game/win64/logs");

  auto cleared = call(manager, "clear_cache", {{"clientPath", nullptr}, {"ids", {"MirTankov/web_cache"}}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(cleared.value, Json::parse(R"({"freedBytes":4,"cleared":["MirTankov/web_cache"],"failed":[]})"));
  // Clearing empties the folder but keeps it, and the log target stays because its id was not
  // asked for.
  EXPECT_TRUE(fs::is_directory(web_cache));
  EXPECT_FALSE(fs::exists(web_cache / "a.bin"));
  EXPECT_TRUE(fs::exists(first / "win64" / "logs" / "game.log"));
}

TEST_F(CacheCommands, UnsupportedClientsAreRefused) {
  fs::path old = fixture->dir / "Old";
  // This folder is not among the manual clients, so the path in the request is enough to reach the
  // version check.
  test::write_client_folder(old, {.version = "1.10.0.0"});
  auto scan = call(manager, "scan_cache", {{"clientPath", old.native()}});
  ASSERT_FALSE(scan.ok);
  EXPECT_EQ(scan.value["code"], "client_unsupported");
}

TEST_F(CacheCommands, BusyWhileAnotherOperationRuns) {
  // Shortened before the call, which waits this long for the lock that the guard holds until the
  // end of the test.
  manager.operation_lock_timeout = 50ms;
  auto guard = lock_operation(manager);
  ASSERT_TRUE(guard);
  auto answer = call(manager, "clear_cache", {{"clientPath", nullptr}, {"ids", {"MirTankov/web_cache"}}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json::parse(R"({"code":"busy","message":"another operation is running"})"));
  EXPECT_TRUE(fs::exists(web_cache / "a.bin"));
}

TEST_F(CacheCommands, RefusedWhileAnyClientRuns) {
  // The game of the second client runs while the first one's caches are cleared.
  test::GameProcess game(second);
  // The request names the first client, yet the refusal names the second: a game running from any
  // listed client blocks clearing.
  auto answer = call(manager, "clear_cache", {{"clientPath", first.native()}, {"ids", {"MirTankov/web_cache"}}});
  game.stop();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "client_running");
  EXPECT_EQ(answer.value["message"], "the game is running from " + second.native());
  EXPECT_TRUE(fs::exists(web_cache / "a.bin"));
}

}  // namespace
}  // namespace velkaro

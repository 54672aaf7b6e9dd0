#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "install/uninstall.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Recorded clients on fixture roots: two with the mod pack, one whose folder is no
// client any more, a state folder without client.ini, one whose manifest cannot be read.
struct UninstallMods : ::testing::Test {
  test::TempDir dir;
  fs::path state_root = dir / "state";
  fs::path first = dir / "First";
  fs::path second = dir / "Second";
  fs::path gone = dir / "Gone";
  fs::path broken = dir / "Broken";

  static fs::path package(const fs::path& client) { return client / "mods" / "1.36.0.1" / "velkaro.crosshair_1.0.mtmod"; }
  static fs::path other(const fs::path& client) { return client / "mods" / "1.36.0.1" / "someone.else.wotmod"; }

  test::ClientStateFixture record(const fs::path& client) const {
    test::ClientStateFixture state(state_root, client);
    state.write_client_ini();
    state.write_ini("manifest.ini", {{"install", {{"modpack", "2.4.0"}}}});
    write_file(package(client), "crosshair");
    write_file(other(client), "someone else");
    return state;
  }

  void SetUp() override {
    for (const auto& client : {first, second, gone, broken}) {
      test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
      record(client);
    }
    fs::remove(gone / "version.xml");
    write_file(client_state_dir(state_root, broken) / "manifest.ini", "not an ini line\n");
    fs::create_directories(state_root / "clients" / "no-record");
    write_file(state_root / "clients" / "a-file", "x");
    write_file(state_root / "manager" / "settings.json", "{}");
  }

  void expect_uninstalled() const {
    for (const auto& client : {first, second}) {
      EXPECT_FALSE(fs::exists(package(client))) << client;
      EXPECT_TRUE(fs::exists(other(client))) << client;
      EXPECT_FALSE(fs::exists(client_state_dir(state_root, client))) << client;
    }
    // Nothing is taken from a folder that is no client; its record still goes.
    EXPECT_TRUE(fs::exists(package(gone)));
    EXPECT_FALSE(fs::exists(client_state_dir(state_root, gone)));
    EXPECT_FALSE(fs::exists(state_root / "clients" / "no-record"));
    // A client that could not be cleaned keeps its record for another run.
    EXPECT_TRUE(fs::exists(package(broken)));
    EXPECT_TRUE(fs::exists(client_state_dir(state_root, broken) / "client.ini"));
    EXPECT_TRUE(fs::exists(state_root / "clients" / "a-file"));
    EXPECT_TRUE(fs::exists(state_root / "manager" / "settings.json"));
  }
};

TEST_F(UninstallMods, EveryRecordedClientIsCleaned) {
  EXPECT_EQ(uninstall_mods(state_root), 1);
  expect_uninstalled();
  // Once the failing client is mended, another run finishes it.
  write_file(client_state_dir(state_root, broken) / "manifest.ini", "");
  EXPECT_EQ(uninstall_mods(state_root), 0);
  EXPECT_FALSE(fs::exists(package(broken)));
  EXPECT_FALSE(fs::exists(client_state_dir(state_root, broken)));
}

TEST_F(UninstallMods, NoClientsFolderIsNothingToDo) {
  fs::path empty = dir / "empty-state";
  EXPECT_EQ(uninstall_mods(empty), 0);
  EXPECT_FALSE(fs::exists(empty));
}

TEST_F(UninstallMods, TheDesktopProgramRunsTheModeAndEnds) {
#ifndef VELKARO_MANAGER_PATH
  GTEST_SKIP() << "the desktop program is not built here";
#else
  test::ChildOptions options;
  options.argv = {VELKARO_MANAGER_PATH, "--background", "--uninstall-mods"};
  options.env = {{"VELKARO_STATE_ROOT", state_root.native()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").native()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  options.timeout = std::chrono::seconds(30);
  auto result = test::run_child(options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  expect_uninstalled();
  // What could not be done is said on standard output.
  EXPECT_NE(result.out.find("uninstall: " + client_state_dir(state_root, broken).native() + ": ini: "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("removed the modpack from " + first.native()), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(dir / "roaming"));
#endif
}

}  // namespace
}  // namespace velkaro

// --release-public-key of the headless host and of the desktop program.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

test::ChildResult run_with_key(const test::TempDir& dir, const std::string& key_file) {
  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH, "--release-public-key", key_file};
  options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"VELKARO_API_URL", "http://127.0.0.1:9"}};
  options.input = "{\"id\":1,\"cmd\":\"get_settings\",\"args\":{}}\n";
  return test::run_child(options);
}

TEST(HostReleaseKey, TakesAMinisignPublicKeyFile) {
  test::TempDir dir;
  test::TestSigningKey key;
  test::write_file(dir / "release.pub", key.public_key_file());
  auto good = run_with_key(dir, (dir / "release.pub").string());
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_NE(good.out.find("\"ok\":true"), std::string::npos);

  test::write_file(dir / "garbage.pub", "not a key\n");
  std::vector<std::string> bad_files{(dir / "garbage.pub").string(), (dir / "missing.pub").string()};
  // A key file that is not a regular file or claims 200 GiB is refused at once.
  for (auto kind : test::kHostileFiles) {
    fs::path file = dir / ("hostile" + std::to_string(bad_files.size()) + ".pub");
    test::make_hostile_file(file, kind);
    bad_files.push_back(file.string());
  }
  for (const std::string& file : bad_files) {
    auto bad = run_with_key(dir, file);
    EXPECT_EQ(bad.exit_status, 2) << file;
    EXPECT_TRUE(bad.out.empty()) << file;
    EXPECT_NE(bad.err.find("--release-public-key"), std::string::npos) << bad.err;
  }
}

#ifdef VELKARO_MANAGER_PATH
// The desktop program reads the key before it opens a display: a bad file ends it at once,
// here where no display is there to open.
TEST(ManagerReleaseKey, RefusesAFileThatHoldsNoKeyBeforeAnyWindow) {
  test::TempDir dir;
  test::write_file(dir / "garbage.pub", "not a key\n");
  // With --uninstall-mods too: nothing is uninstalled (the uninstall removes an empty state root).
  fs::create_directories(dir / "state");
  for (const auto& [file, uninstall] : {std::pair{dir / "garbage.pub", false}, std::pair{dir / "missing.pub", false},
                                        std::pair{dir / "garbage.pub", true}}) {
    test::ChildOptions options;
    options.argv = {VELKARO_MANAGER_PATH, "--release-public-key", file.string()};
    if (uninstall) options.argv.push_back("--uninstall-mods");
    options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                   {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}};
    auto bad = test::run_child(options);
    EXPECT_EQ(bad.exit_status, 2) << file << bad.err;
    EXPECT_NE(bad.err.find("--release-public-key"), std::string::npos) << bad.err;
  }
  EXPECT_TRUE(fs::exists(dir / "state"));
  test::ChildOptions missing;
  missing.argv = {VELKARO_MANAGER_PATH, "--release-public-key"};
  missing.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  auto bad = test::run_child(missing);
  EXPECT_EQ(bad.exit_status, 2) << bad.err;
  EXPECT_NE(bad.err.find("--release-public-key needs a file"), std::string::npos) << bad.err;
}
#endif

}  // namespace
}  // namespace velkaro

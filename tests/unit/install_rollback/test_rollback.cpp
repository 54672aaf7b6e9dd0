/*
 * Checks that roll_back hands back the error it was given and restores the files only when that
 * error says the undo itself failed and a snapshot id is at hand. The test takes a snapshot and
 * then deletes an installed package, so the package's presence shows whether a restore ran.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures/snapshot_world.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;

using InstallRollback = test::SnapshotWorld;

TEST_F(InstallRollback, RestoresTheSnapshotOnlyWhenTheUndoFailed) {
  install();
  auto taken = take(false);
  ASSERT_TRUE(taken);
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");

  AppError plain = new_coded_error(ErrorCode::ChecksumMismatch, "expected a, got b");
  AppError back = roll_back(taken->id, plain);
  EXPECT_EQ(back.text(), plain.text());
  EXPECT_FALSE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));

  // The code now calls for a restore, but without an id the package stays missing.
  AppError failed = new_coded_error(ErrorCode::RollbackFailed, "disk gone");
  EXPECT_EQ(roll_back(std::nullopt, failed).text(), "disk gone");
  EXPECT_FALSE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));

  AppError same = roll_back(taken->id, failed);
  EXPECT_EQ(error_code(same), ErrorCode::RollbackFailed);
  EXPECT_EQ(same.text(), "disk gone");
  EXPECT_EQ(read_file(mods() / "velkaro.crosshair_1.0.mtmod"), "crosshair 1.0");
  // A restore that fails too changes nothing of the answer.
  EXPECT_EQ(roll_back(std::string("20990101-000000"), failed).text(), "disk gone");
}

}  // namespace
}  // namespace velkaro

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "state/client_lock.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two handles of the folder exclude each other as two processes do: the second one of
// this process stands for the other process.
TEST(ClientLock, AHeldClientIsBusyUntilItsLockGoes) {
  test::TempDir dir;
  const fs::path state = dir / "state" / "clients" / "key";
  test::write_file(state / "manifest.ini", "[x]\n");
  std::optional<ClientLock> first(ClientLock::take(state, 0ms).value());
  EXPECT_TRUE(first->held());

  auto started = std::chrono::steady_clock::now();
  auto second = ClientLock::take(state, 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().coded_code(), ErrorCode::Busy);
  EXPECT_EQ(second.error().text(), "another operation is running");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  auto existing = ClientLock::take_existing(state, 0ms);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().coded_code(), ErrorCode::Busy);

  first.reset();
  EXPECT_TRUE(ClientLock::take(state, 0ms));
  EXPECT_TRUE(fs::exists(state / "manifest.ini"));
}

TEST(ClientLock, AFolderMadeForTheLockGoesWhenItStaysEmpty) {
  test::TempDir dir;
  const fs::path state = dir / "clients" / "key";
  {
    auto lock = ClientLock::take(state, 0ms);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(fs::is_directory(state));
  }
  EXPECT_FALSE(fs::exists(state));
  {
    auto lock = ClientLock::take(state, 0ms);
    ASSERT_TRUE(lock);
    test::write_file(state / "client.ini", "[client]\n");
  }
  EXPECT_TRUE(fs::exists(state / "client.ini"));
  // The uninstall-only mode never makes one.
  auto none = ClientLock::take_existing(dir / "clients" / "other", 0ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(dir / "clients" / "other"));
}

// The holder removed the folder (an uninstall) while a second taker waited on it: the
// second one takes the folder that stands under the name by then, not the removed one.
TEST(ClientLock, AFolderRemovedUnderTheLockIsTakenAnew) {
  test::TempDir dir;
  const fs::path state = dir / "clients" / "key";
  fs::create_directories(state);
  std::optional<ClientLock> first(ClientLock::take(state, 0ms).value());
  fs::remove_all(state);
  fs::create_directories(state);
  auto second = ClientLock::take(state, 0ms);
  ASSERT_TRUE(second);
  // The new folder is held: the first lock was on the removed one.
  auto third = ClientLock::take(state, 0ms);
  ASSERT_FALSE(third);
  first.reset();
  EXPECT_TRUE(fs::is_directory(state));
}

// Something else than a folder under the state folder's name (a file, a link to nothing)
// is an error at once, for both ways of taking, instead of a lock tried without end.
TEST(ClientLock, NoFolderUnderTheNameIsAnErrorNotAWait) {
  test::TempDir dir;
  const fs::path file = dir / "clients" / "file";
  test::write_file(file, "x");
  const fs::path dangling = dir / "clients" / "dangling";
  fs::create_symlink(dir / "clients" / "nowhere", dangling);
  for (const fs::path& state : {file, dangling}) {
    SCOPED_TRACE(state.filename().string());
    auto taken = ClientLock::take(state, 0ms);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().coded_code(), ErrorCode::Io);
    auto existing = ClientLock::take_existing(state, 0ms);
    if (existing) {
      EXPECT_FALSE(*existing);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(state)));
  }
  EXPECT_EQ(test::read_file(file), "x");
}

}  // namespace
}  // namespace velkaro

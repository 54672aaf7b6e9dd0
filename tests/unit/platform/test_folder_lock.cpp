/*
 * Takes folder locks through separate handles in one process, which conflict with each other just
 * as those of two processes would, and checks when a lock is granted, moved, released or
 * unsupported.
 */
#include <sys/file.h>

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "platform/folder_lock.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Take = FolderLock::Take;

TEST(FolderLock, KeptByOneHandleUntilItCloses) {
  test::TempDir dir;
  FolderLock first(dir.path());
  ASSERT_TRUE(first.held());
  EXPECT_EQ(first.take(LOCK_EX, 0ms, 1ms), Take::Taken);
  {
    FolderLock other(dir.path());
    EXPECT_EQ(other.take(LOCK_EX, 0ms, 1ms), Take::Busy);
    // Waits up to 20 ms, trying every 5 ms, and still ends as Busy because the exclusive lock
    // stays held.
    EXPECT_EQ(other.take(LOCK_SH, 20ms, 5ms), Take::Busy);
  }
  // The lock moves with the handle, and the moved-from one closes nothing.
  FolderLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  FolderLock second(dir.path());
  EXPECT_EQ(second.take(LOCK_SH, 0ms, 1ms), Take::Busy);
  // Assigning an empty lock closes the old handle, which frees the folder for second.
  moved = FolderLock();
  EXPECT_EQ(second.take(LOCK_SH, 0ms, 1ms), Take::Taken);
  // Shared locks stand beside each other.
  EXPECT_EQ(FolderLock(dir.path()).take(LOCK_SH, 0ms, 1ms), Take::Taken);
}

TEST(FolderLock, NoFolderHoldsNothing) {
  test::TempDir dir;
  test::write_file(dir / "plain", "");
  for (const auto& path : {dir / "missing", dir / "plain"}) {
    FolderLock lock(path);
    EXPECT_FALSE(lock.held()) << path;
    EXPECT_EQ(lock.take(LOCK_EX, 0ms, 1ms), Take::Unsupported) << path;
  }
}

}  // namespace
}  // namespace velkaro

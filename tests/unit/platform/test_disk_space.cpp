#include <gtest/gtest.h>

#include "platform/disk_space.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

TEST(DiskSpace, MountPointsOfMountinfoWithEscapes) {
  std::string text =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 22 0:25 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
      "31 22 0:26 /sub /data\\134x rw - ext4 /dev/sdc rw\n"
      "garbage\n";
  auto points = parse_mount_points(text);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], fs::path("/"));
  EXPECT_EQ(points[1], fs::path("/media/My Disk"));
  EXPECT_EQ(points[2], fs::path("/data\\x"));
}

TEST(DiskSpace, TheLongestMountPointThatHoldsThePathByWholeComponents) {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "data" / "x");
  std::vector<MountedDisk> disks = {
      {"/", 1}, {base / "data", 2}, {base / "dat", 3}, {base / "database", 4}, {base / "data", 5}};
  struct Case {
    fs::path path;
    std::uint64_t free;
  } cases[] = {
      {base / "data" / "x", 5},                 // the last of two equal mount points
      {base / "data", 5},                       // the mount point itself
      {base / "database2" / "state", 1},        // "database" is no component of it
      {base / "data" / "x" / "not" / "yet", 5}, // measured at its nearest existing ancestor
      {base / "data" / "." / "x" / "", 5},
  };
  for (const auto& c : cases) {
    auto disk = disk_holding(c.path, disks);
    ASSERT_TRUE(disk) << c.path;
    EXPECT_EQ(disk->free_bytes, c.free) << c.path;
  }
  // A folder reached through a link is measured where it really lies.
  fs::create_directory_symlink(base / "data", base / "link");
  EXPECT_EQ(disk_holding(base / "link" / "x", disks)->free_bytes, 5u);
  EXPECT_FALSE(disk_holding(base / "x", {{base / "data", 2}}));
}

TEST(DiskSpace, TheRealSourceFindsTheDiskOfATemporaryFolder) {
  test::TempDir dir;
  auto disk = disk_holding(dir.path(), MountInfoSource().disks());
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->free_bytes, 0u);
}

}  // namespace
}  // namespace velkaro

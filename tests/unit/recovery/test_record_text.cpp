// Lines written to a work record: a line the disk has no room for whole is taken off
// again, so that a cut line never stands between two whole ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "recovery/record_file.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velkaro;

TEST(RecordText, ALineCutByAFullDiskIsTakenOffAndTheNextLineFollowsTheLastWholeOne) {
  test::TempDir dir;
  auto disk = test::SmallDisk::mount(dir / "disk", 1024 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path record = dir / "disk" / "work.vrk-record";
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string first = "first whole line\n";
  ASSERT_TRUE(recovery::write_record_text(fd, first, record));
  disk->fill_leaving(0);
  // Longer than the rest of the file's page: the disk takes a part of it, then refuses.
  const std::string long_line(3 * 4096, 'x');
  auto cut = recovery::write_record_text(fd, long_line + "\n", record);
  EXPECT_FALSE(cut);
  EXPECT_EQ(test::read_file(record), first);
  disk->empty();
  const std::string next = "next line\n";
  EXPECT_TRUE(recovery::write_record_text(fd, next, record));
  ::close(fd);
  EXPECT_EQ(test::read_file(record), first + next);
}

/*
 * Checks that descriptors handed to close_later are really closed by the time wait_for_closes
 * returns, by asking the system about each number afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fsx/deferred_close.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

// A failure other than EBADF still counts as open, so only a number without a descriptor reads as
// closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Every descriptor handed over is closed once the wait returns; -1 is passed over.
TEST(DeferredClose, EveryDescriptorHandedOverIsClosed) {
  test::TempDir dir;
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    const auto path = dir.path() / ("f" + std::to_string(i));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "bytes", 5), 5);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    held.push_back(fd);
  }
  fsx::close_later(-1);
  for (int fd : held) fsx::close_later(fd);
  fsx::wait_for_closes();
  for (int fd : held) EXPECT_FALSE(is_open(fd)) << fd;
}

}  // namespace
}  // namespace velkaro

#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velkaro::test {

SmallDisk::SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  std::string options = "size=" + std::to_string(bytes);
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // Detached, so that a file still open in the test does not keep it mounted.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
  int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(4096, '\0');
  // Whole blocks, then single bytes for what still fits of a last one.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    for (;;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }
  ::close(fd);
}

}  // namespace velkaro::test

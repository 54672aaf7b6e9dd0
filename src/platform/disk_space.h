// The mounted disks with their free bytes, for the snapshot's free-space test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velkaro {

struct MountedDisk {
  std::filesystem::path mount_point;
  // The bytes this user may still write there (statvfs f_bavail).
  std::uint64_t free_bytes = 0;
};

class DiskSpaceSource {
 public:
  virtual ~DiskSpaceSource() = default;
  // One entry per mount point, in the system's order; mounts that cannot be examined
  // are left out.
  virtual std::vector<MountedDisk> disks() const = 0;
};

// Reads a mountinfo file (/proc/self/mountinfo) and asks statvfs for each mount point.
class MountInfoSource : public DiskSpaceSource {
 public:
  explicit MountInfoSource(std::filesystem::path mountinfo = "/proc/self/mountinfo")
      : mountinfo_(std::move(mountinfo)) {}
  std::vector<MountedDisk> disks() const override;

 private:
  std::filesystem::path mountinfo_;
};

// The mount points of a mountinfo text in its order, the octal escapes ("\040") decoded.
std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo);

// The disk that holds the path: the longest mount point that contains it by whole
// components, the last of equally long ones. The path is taken with its nearest existing
// ancestor's links resolved, so a folder reached through a link is measured where it
// lies. None when no disk contains it (then there is nothing to test).
std::optional<MountedDisk> disk_holding(const std::filesystem::path& path, const std::vector<MountedDisk>& disks);

// The source the snapshot engine uses: the real mountinfo unless replaced.
std::shared_ptr<const DiskSpaceSource> disk_space_source();
// Replaces the source (null restores the real one); for tests.
void set_disk_space_source(std::shared_ptr<const DiskSpaceSource> source);

}  // namespace velkaro

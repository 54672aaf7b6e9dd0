// A tiny file system of its own (tmpfs) mounted on a folder, so that a test meets a
// real full disk (ENOSPC) at the calls it chooses. Mounting needs root; where it is not
// allowed, mounted() is false and the test skips.
#pragma once

#include <cstdint>
#include <filesystem>

namespace velkaro::test {

class SmallDisk {
 public:
  // Creates the folder when missing and mounts `bytes` of tmpfs on it.
  SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Writes the file "filler" in the folder until the disk has no byte left.
  void fill() const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace velkaro::test

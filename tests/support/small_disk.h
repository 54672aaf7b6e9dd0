// A small tmpfs mounted on a folder, for filling a disk for real. The mount is made in a
// mount namespace of the test process's own, so nothing of it outlives the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velkaro::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` on the folder (made when missing); none where the process
  // may not mount (the test then skips). What the folder held is copied onto the disk.
  static std::optional<SmallDisk> mount(const std::filesystem::path& folder, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk& operator=(SmallDisk&&) = delete;

  // Fills the disk with one file until `free_bytes` are left (none when fewer are free).
  void fill_leaving(std::uint64_t free_bytes) const;
  // Removes the filling.
  void empty() const;
  // The name of the filling inside the folder.
  static constexpr const char* kFiller = ".filler";

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace velkaro::test

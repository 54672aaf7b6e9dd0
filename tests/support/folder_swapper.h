// A racing attacker for removal tests: folders swapped for links to a decoy tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velkaro::test {

// While it lives, a thread keeps swapping each folder for a symbolic link to the decoy
// and back: the folder is renamed aside, the link put in its place, then the link taken
// out and the folder renamed back. On destruction it stops and puts every folder back.
class FolderSwapper {
 public:
  FolderSwapper(std::vector<std::filesystem::path> folders, std::filesystem::path decoy);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Swaps done so far (a swap whose rename failed, the folder being gone, is not counted).
  std::size_t swaps() const { return swaps_.load(); }

 private:
  void restore(const std::filesystem::path& folder) const;

  std::vector<std::filesystem::path> folders_;
  std::filesystem::path decoy_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> swaps_{0};
  std::thread thread_;
};

// A tree of `folders` folders with `files` files each, every file `length` bytes long.
void write_tree(const std::filesystem::path& root, int folders, int files, std::size_t length);
// The files (not folders, not links) below a folder, links not followed.
std::size_t count_files_below(const std::filesystem::path& root);

}  // namespace velkaro::test

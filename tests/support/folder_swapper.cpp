/*
 * Keeps exchanging folders for symbolic links on a background thread, so that other code can be
 * run against a tree changing under it. Helpers build such a tree and count what is left of it.
 */
#include "support/folder_swapper.h"

#include <stdio.h>
#include <unistd.h>

#include <sched.h>

#include "support/temp_dir.h"

namespace velkaro::test {

namespace fs = std::filesystem;

namespace {
fs::path aside(const fs::path& folder) { return folder.native() + ".aside"; }
}  // namespace

FolderSwapper::FolderSwapper(std::vector<fs::path> folders, fs::path decoy)
    : folders_(std::move(folders)), decoy_(std::move(decoy)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      for (const auto& folder : folders_) {
        // A folder that cannot be moved is skipped for this pass and tried again on the next.
        if (::rename(folder.c_str(), aside(folder).c_str()) != 0) continue;
        ::symlink(decoy_.c_str(), folder.c_str());
        ++swaps_;
        sched_yield();
        ::unlink(folder.c_str());
        ::rename(aside(folder).c_str(), folder.c_str());
        sched_yield();
      }
    }
  });
}

FolderSwapper::~FolderSwapper() {
  stop_ = true;
  // The join comes first, so that restore never competes with the thread for the same names.
  thread_.join();
  for (const auto& folder : folders_) restore(folder);
}

void FolderSwapper::restore(const fs::path& folder) const {
  std::error_code ec;
  // symlink_status looks at the link itself; the folder moves back only when its name is free.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) ::unlink(folder.c_str());
  if (fs::exists(fs::symlink_status(aside(folder), ec)) && !fs::exists(fs::symlink_status(folder, ec))) {
    ::rename(aside(folder).c_str(), folder.c_str());
  }
}

void write_tree(const fs::path& root, int folders, int files, std::size_t length) {
  for (int f = 0; f < folders; ++f) {
    for (int i = 0; i < files; ++i) {
      write_file(root / ("d" + std::to_string(f)) / ("f" + std::to_string(i)), std::string(length, 'x'));
    }
  }
}

std::size_t count_files_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The link test is needed because is_directory follows links. An iteration error ends the
    // count early with the number so far.
    if (!it->is_symlink() && !it->is_directory()) ++n;
  }
  return n;
}

}  // namespace velkaro::test

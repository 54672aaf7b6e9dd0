// Listings of one folder and walks of a tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "error/app_error.h"

struct dirent;

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Total length of the files in the tree; links below the path are not followed.
std::uint64_t dir_size(const fs::path& path);

// What one walk of a tree found: the entries that are neither folders nor links, and
// the sum of their lengths.
struct TreeTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// One walk below the folder (the folder itself is followed when it is a link, links below
// it never are); entries that cannot be read are passed over, a folder that cannot be
// opened gives nothing. bytes is dir_size of the folder.
TreeTally tally_tree(const fs::path& folder);

enum class MissingFolder : std::uint8_t { IsError, IsEmpty };
// One pass over the entries of the folder (opendir and readdir, "." and ".." left out).
// `each` gets the listing's descriptor, for *at calls inside the folder, and the entry,
// and answers 0 to go on or the errno that ends the listing. A listing that stops on an
// error is that error at the folder, never a shorter list; with IsEmpty a missing folder
// (or a file in its place) lists nothing.
Status for_each_entry(const fs::path& folder, MissingFolder missing,
                      const std::function<int(int folder_fd, const struct dirent& entry)>& each);

// Full paths of the entries directly in the folder that are neither folders nor links,
// in the order the system lists them. A missing folder (or a file in its place) holds
// nothing; any other failure to list it, or to tell what an entry is, is the error.
Result<std::vector<fs::path>> list_files(const fs::path& folder);

}  // namespace velkaro::fsx

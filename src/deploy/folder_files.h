// The files directly in a folder, with their types as the listing gives them, and sets
// of paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"

namespace velkaro {

struct FolderFile {
  // The entry's name in the folder, as the system gives it; folder / name is the path
  // that fsx::list_files gives.
  std::string name;
  bool regular = false;
};

// The entries that fsx::list_files gives (neither folders nor links, in the order the
// system lists them), each with whether it is a regular file. The types come from the
// listing itself; an entry is examined only where the file system does not tell. A
// missing folder holds nothing; a folder that cannot be listed in full is the error.
// Names, not paths: a caller that skips most entries builds no path for them.
Result<std::vector<FolderFile>> list_folder_files(const std::filesystem::path& folder);

// Hashes paths alike when path == calls them equal (component by component), from
// their text with each run of separators read as one, which is the same for equal
// paths and costs no walk over the components.
struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const noexcept;
};
using PathSet = std::unordered_set<std::filesystem::path, PathHash>;

}  // namespace velkaro

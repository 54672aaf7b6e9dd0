// Walks of a folder tree that never leave it through a link: the package searches of
// the mods folder and of res_mods.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "error/app_error.h"

namespace velkaro {

struct TreeFile {
  std::filesystem::path path;
  bool regular = false;
};

// The entries below the folder that are neither folders nor links, down to max_depth
// levels (entries directly in the folder are level 1; none: any depth), in no particular
// order. The folder itself is followed when it is a link; links below it never are. A
// missing folder gives nothing, and entries gone since they were listed are passed over;
// a folder that cannot be listed in full is the walk's error. Only one folder is open at
// a time, however deep the tree.
Result<std::vector<TreeFile>> walk_tree_files(const std::filesystem::path& folder, std::optional<int> max_depth);
// The same for views that show what they can: folders that cannot be listed are passed
// over with what they listed so far.
std::vector<TreeFile> walk_readable_tree_files(const std::filesystem::path& folder, std::optional<int> max_depth);

// Sorts paths component by component, each component by its bytes.
void sort_by_components(std::vector<std::filesystem::path>& paths);

}  // namespace velkaro

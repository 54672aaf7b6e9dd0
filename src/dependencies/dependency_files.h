// The files of other authors' libraries that the manager installed into a mods folder.
#pragma once

#include <filesystem>
#include <optional>

#include "deploy/manifest.h"
#include "error/app_error.h"

namespace velkaro {

// <folder>/<entry file> when the entry is the manager's own ("ours"), its file name is
// safe, the file is a regular file (not a link) and its SHA-256 is the recorded one
// (ASCII case ignored); none otherwise, also when the file changed since it was installed.
// A file that is there but cannot be read is an error: taken for the user's, it would be
// left behind by an update or an uninstall and recorded as theirs.
Result<std::optional<std::filesystem::path>> find_intact_dependency_file(const std::filesystem::path& folder,
                                                                         const ManifestDependency& entry);

}  // namespace velkaro

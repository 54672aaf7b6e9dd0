// What tells an entry apart from one that takes its name later, as the work record
// writes it and settling reads it back.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::recovery {

// What tells an entry from one that takes its name later (an inode number is soon given
// again): its inode, when it was made and, for a file, when it was last written. A
// rename keeps all three.
struct Identity {
  ino_t ino = 0;
  std::string stamp;
  bool operator==(const Identity&) const = default;
};
// The entry's identity, a link not followed; none for a missing entry or a name that
// cannot exist.
Result<std::optional<Identity>> identity_at(const fsx::PinnedFolder& folder, const std::string& name);
// The same in the folder open as `dir_fd`, named `folder` in errors.
Result<std::optional<Identity>> identity_at(int dir_fd, const std::string& name, const std::filesystem::path& folder);

// The identity of the folder a path names, links followed; none when it is not there.
Result<std::optional<Identity>> identity_of_folder(const std::filesystem::path& folder);

// The identity of the open file, named `path` in errors.
Result<Identity> identity_of_open(int fd, const std::filesystem::path& path);

}  // namespace velkaro::recovery

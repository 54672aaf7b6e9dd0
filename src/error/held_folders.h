// Folders that code works in through their /proc/self/fd/<fd> names: errors name a path
// below such a name by the folder's own path, a name the user can find.
#pragma once

#include <filesystem>

namespace velkaro {

// Forget a descriptor before closing it, so that its number never names another folder.
void name_held_folder(int fd, const std::filesystem::path& path);
void forget_held_folder(int fd);
// The path as errors name it: "/proc/self/fd/<fd>/<rest>" of a held folder becomes the
// folder's path joined with <rest>; any other path stays as it is.
std::filesystem::path path_for_errors(const std::filesystem::path& path);

}  // namespace velkaro

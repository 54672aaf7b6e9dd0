// Reading a file that must be a regular file: opened without blocking and checked before
// any byte is read, so a pipe or a device in its place fails at once instead of waiting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "error/app_error.h"

namespace velkaro::sets {

// At most `max_bytes` bytes from the start of the file. A path that is no regular file is
// an Io error "not a regular file at path ...".
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace velkaro::sets

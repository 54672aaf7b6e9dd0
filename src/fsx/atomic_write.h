// Writes a reader sees whole or not at all: a file written beside its target and renamed
// over it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Writes a complete new file beside the target and renames it over the target, so a
// reader sees either the old file or the whole new one. Creates missing folders.
Status write_file_atomic(const fs::path& target, std::string_view bytes);

// ".tmp", 16 hexadecimal digits made from the file's identity (6 characters of A-Z, a-z,
// 0-9 where the file system has no unnamed files), ".vrk-tmp": the temporary file of
// write_file_atomic, by its name alone.
bool is_atomic_write_temp_name(std::string_view name);
// The entry of the folder open as `dir` is a temporary file the atomic writer left: a
// regular file whose name is the one its own identity gives. A user's file of that
// shape, or a copy of a leftover, is not.
bool is_own_temporary_file(int dir, const std::string& name);

}  // namespace velkaro::fsx

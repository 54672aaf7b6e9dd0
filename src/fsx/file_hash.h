// Digests of file content.
#pragma once

#include <filesystem>
#include <string>

#include "error/app_error.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// SHA-256 of the file's content as 64 lowercase hexadecimal characters.
Result<std::string> sha256_file(const fs::path& path);
// Both are readable non-folders of equal length and equal digest.
bool same_file_content(const fs::path& a, const fs::path& b);

}  // namespace velkaro::fsx

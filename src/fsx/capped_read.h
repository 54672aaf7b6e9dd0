// Reads of whole files with a cap on their length, so that no file (sparse, endless, a
// FIFO or a device) fills memory or blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/app_error.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Read limits shared by several readers. Each fits what its files hold with room to
// spare, and keeps a sparse or endless file from filling memory.
// The manager's records and the small files of the game, its launcher and the desktop.
inline constexpr std::uint64_t kRecordReadLimit = 4 * 1024 * 1024;
// Whole documents: the component catalog, the mod pack's settings and profiles.
inline constexpr std::uint64_t kDocumentReadLimit = 16 * 1024 * 1024;

// The whole content of a regular file (links followed) of at most `max_bytes` bytes.
// Opened non-blocking and checked with fstat, so a FIFO or a device never blocks or
// streams without end; a longer file fails with EFBIG before reading (by its size) and
// while reading (it may grow meanwhile), so no more than max_bytes + 1 bytes are held.
Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t max_bytes);
// read_file_bytes where the file's own name is never followed: a link there fails with
// ELOOP and what it leads to is not opened (the folders on the way are taken as the
// caller names them). For documents that a link could bring in from elsewhere.
Result<std::string> read_unlinked_file_bytes(const fs::path& path, std::uint64_t max_bytes);
// The error of read_file_bytes for a file over its limit.
bool is_too_large(const AppError& error);
// The first `max_bytes` bytes of a regular file (all of a shorter one), opened like
// read_file_bytes; for readers whose rule is "read at most N bytes".
Result<std::string> read_file_prefix(const fs::path& path, std::uint64_t max_bytes);

}  // namespace velkaro::fsx

// What the conflict report reads of another author's package: the names in its zip
// directory and the package id of its meta.xml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro {

// At most this many entry names are taken from one archive.
inline constexpr std::size_t kMaxArchiveNames = 100'000;
// The names taken may hold this many bytes together: a real package's names take a few
// hundred KiB at most, while 100,000 names of 64 KiB could come from one sparse file.
// An archive whose names go past it counts as no readable archive.
inline constexpr std::size_t kMaxArchiveNameBytes = std::size_t{4} << 20;
// A larger meta.xml is not read; the id then comes from the file name.
inline constexpr std::uint64_t kMaxMetaXmlBytes = 1024 * 1024;

struct PackageArchive {
  // The first kMaxArchiveNames names of the central directory in its order, each with
  // "\" replaced by "/" and invalid UTF-8 replaced; empty when the file is not a
  // readable zip archive or those names hold more than kMaxArchiveNameBytes.
  std::vector<std::string> entries;
  // The id of meta.xml, when it could be read and names one.
  std::optional<std::string> meta_id;
};

// Opens only a regular file (non-blocking, so a FIFO never waits) and reads its zip
// directory and its "meta.xml" entry; never fails.
PackageArchive read_package_archive(const std::filesystem::path& path);

}  // namespace velkaro

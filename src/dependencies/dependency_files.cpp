/*
 * Checks a manifest entry against the disk, cheapest test first, so the file is hashed only once
 * its name and type have passed. A mismatch gives none, and a failed read gives an error.
 */
#include "dependencies/dependency_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "text/utf8.h"

namespace velkaro {

Result<std::optional<std::filesystem::path>> find_intact_dependency_file(const std::filesystem::path& folder,
                                                                         const ManifestDependency& entry) {
  if (entry.user || !fsx::check_file_name(entry.file)) return std::nullopt;
  std::filesystem::path file = folder / entry.file;
  struct stat st {};
  // lstat looks at the link itself, so a link fails the regular-file test below even when its
  // target matches.
  if (::lstat(file.c_str(), &st) != 0) {
    if (fsx::is_missing(errno)) return std::nullopt;
    return std::unexpected(io_error_at(errno, file));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto digest = fsx::sha256_file(file);
  if (!digest) return std::unexpected(digest.error());
  if (!iequals_ascii(*digest, entry.sha256)) return std::nullopt;
  return file;
}

}  // namespace velkaro

/*
 * Reads folders entry by entry to total up a tree, to call back for each entry, or to collect the
 * files directly inside. The starting path goes through through_held, and the tree walk then
 * descends by descriptor. An entry's kind comes from d_type, with an fstatat that follows no link
 * where d_type does not tell. The tally passes over what it cannot read, while for_each_entry and
 * list_files turn a failed read into an error.
 */
#include "fsx/listing.h"

#include <fcntl.h>

#include "fsx/fsx_internal.h"
#include "fsx/paths.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {
using namespace detail;

namespace detail {

Result<bool> is_listed_file(const Listing& listing, const struct dirent& entry, const fs::path& folder) {
  Kind kind = kind_of_dirent(entry.d_type);
  if (kind == Kind::Unknown) {
    struct stat st {};
    if (::fstatat(listing.fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry went away after it was read from the folder, so it is no file and no error.
      if (errno == ENOENT) return false;
      return std::unexpected(io_error_at(errno, folder / entry.d_name));
    }
    kind = kind_of_mode(st.st_mode);
  }
  return kind == Kind::Other;
}

}  // namespace detail

namespace {

void tally_folder(int fd, TreeTally& tally) {
  Listing listing(fd);
  if (!listing.is_open()) return;
  while (const struct dirent* entry = listing.next()) {
    Kind kind = kind_of_dirent(entry->d_type);
    struct stat st {};
    // Set when the unknown kind already cost an fstatat, so that the length below needs no second
    // one.
    bool have_status = false;
    if (kind == Kind::Unknown) {
      if (::fstatat(listing.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = kind_of_mode(st.st_mode);
      have_status = true;
    }
    if (kind == Kind::Folder) {
      int child = open_folder_at(listing.fd(), entry->d_name);
      // The parent's listing stays open during the descent, so a walk holds descriptors for every
      // level it is in.
      if (child >= 0) tally_folder(child, tally);
      continue;
    }
    if (kind == Kind::Link) continue;
    // Counted even when its length cannot be read, as a listing alone would count it.
    ++tally.files;
    if (!have_status && ::fstatat(listing.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The entry may have been replaced since d_type was read. A folder or link found now adds no
    // bytes, though the file stays counted.
    if (kind_of_mode(st.st_mode) == Kind::Other) tally.bytes += static_cast<std::uint64_t>(st.st_size);
  }
}

}  // namespace

std::uint64_t dir_size(const fs::path& path) {
  struct stat st {};
  // stat follows a link at the path itself, so a link to a file gives the length of its target. A
  // path that cannot be examined counts as 0.
  if (::stat(through_held(path).c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return tally_tree(path).bytes;
}

TreeTally tally_tree(const fs::path& folder) {
  TreeTally tally;
  int fd = ::open(through_held(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_DIRECTORY makes the open fail on a plain file, which leaves both totals at zero.
  if (fd >= 0) tally_folder(fd, tally);
  return tally;
}

Status for_each_entry(const fs::path& folder, MissingFolder missing,
                      const std::function<int(int folder_fd, const struct dirent& entry)>& each) {
  Listing listing(::opendir(through_held(folder).c_str()));
  if (!listing.is_open()) {
    if (missing == MissingFolder::IsEmpty && (fsx::is_missing(errno))) return {};
    return std::unexpected(io_error_at(errno, folder));
  }
  while (const struct dirent* entry = listing.next()) {
    // An errno from the callback is reported at the folder, not at the entry that caused it.
    if (int e = each(listing.fd(), *entry); e != 0) return std::unexpected(io_error_at(e, folder));
  }
  if (errno != 0) return std::unexpected(io_error_at(errno, folder));
  return {};
}

Result<std::vector<fs::path>> list_files(const fs::path& folder) {
  std::vector<fs::path> out;
  Listing listing(::open(through_held(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) {
    // No folder there: nothing in it.
    if (fsx::is_missing(errno)) return out;
    return std::unexpected(io_error_at(errno, folder));
  }
  while (const struct dirent* entry = listing.next()) {
    auto file = is_listed_file(listing, *entry, folder);
    if (!file) return std::unexpected(file.error());
    if (*file) out.push_back(folder / entry->d_name);
  }
  // A listing that stops on an error is no complete answer.
  if (errno != 0) return std::unexpected(io_error_at(errno, folder));
  return out;
}

}  // namespace velkaro::fsx

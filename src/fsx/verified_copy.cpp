/*
 * Copies files into a pinned folder under staged names and lets a copy stand only once its content
 * has been checked. The copy is made first, then opened again by name and either compared with its
 * source block by block or hashed against an expected digest; a mismatch unlinks it. The batch
 * form runs this single-file step for many names on worker threads, which share the set of names
 * in use, the caller's list of staged names and one mutex. It also remembers which copies it
 * completed, so that a failed batch can take back just those.
 */
#include "fsx/verified_copy.h"

#include <fcntl.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "fsx/file_copy_internal.h"
#include "fsx/file_hash.h"
#include "fsx/fsx_internal.h"
#include "fsx/ordered_pipeline.h"
#include "fsx/working_names.h"
#include "text/utf8.h"

namespace velkaro::fsx {
using namespace detail;

namespace {

// The two open files hold the same bytes: compared block by block, not through digests.
bool same_bytes(int a, int b, const fs::path& path_a, const fs::path& path_b) {
  struct stat sa {}, sb {};
  // A failed stat or read counts as a difference, so the caller reports it as a mismatch and not
  // as the system's error.
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  constexpr std::size_t kCompareBlock = 1024 * 1024;
  std::vector<unsigned char> left(kCompareBlock), right(kCompareBlock);
  for (;;) {
    // With full reads, a file of 2.5 MiB is compared as 1 MiB, 1 MiB and 0.5 MiB; the read of 0
    // bytes after that leads to the end check.
    auto n = read_some(a, left.data(), left.size(), path_a);
    if (!n) return false;
    // The other file in pieces of the same length: a short read is read on.
    std::size_t got = 0;
    while (got < *n) {
      auto m = read_some(b, right.data() + got, *n - got, path_b);
      if (!m || *m == 0) return false;
      got += *m;
    }
    if (*n == 0) {
      // The sizes were equal at the start, but the second file may have grown since: one more byte
      // in it makes the files differ.
      unsigned char extra;
      auto m = read_some(b, &extra, 1, path_b);
      return m && *m == 0;
    }
    if (std::memcmp(left.data(), right.data(), *n) != 0) return false;
  }
}

// One file copied to the staged name in the folder and checked against its source.
// Leaves nothing of the copy under that name on failure; a name someone else holds is
// EEXIST, and what holds it stays.
Status copy_one_verified(const CopySource& source, const std::string& part, int dir, const fs::path& folder,
                         const NameStep& made) {
  fs::path part_path = folder / part;
  auto fail = [&](AppError error) {
    ::unlinkat(dir, part.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto copied =
      copy_file_at(source.dir, source.name.c_str(), source.path, source.follow, dir, part.c_str(), part_path, &made);
  // The unlinking helper is not used here: on EEXIST the name belongs to someone else, and
  // unlinking it would remove their entry.
  if (!copied) return std::unexpected(copied.error());
  // Fresh descriptors start both reads at offset 0. O_NONBLOCK keeps the open from waiting for a
  // writer if a FIFO has taken the source's name.
  Fd original(::openat(source.dir, source.name.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (source.follow ? 0 : O_NOFOLLOW)));
  Fd copy(::openat(dir, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (original.get() < 0 || copy.get() < 0 ||
      !same_bytes(original.get(), copy.get(), source.path, part_path)) {
    return fail(new_coded_error(ErrorCode::ChecksumMismatch,
                                fmt::format("the copy of {} differs", error_path(source.path))));
  }
  return {};
}

}  // namespace

Status stage_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                 const PinnedFolder& into, std::vector<std::string>& staged, const NameStep& note,
                                 const NameStep& lost, const NameStep& made) {
  if (staged.size() != names.size()) return std::unexpected(io_error_at(EINVAL, into.path()));
  std::vector<CopySource> items;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A name that is not plain is skipped without an error and its staged name stays as given. The
    // index list keeps the places aligned: if only names[1] of three is skipped, items[1] stands
    // for names[2] and index is {0, 2}.
    if (!is_plain_name(name)) continue;
    if (!is_plain_name(staged[i])) return std::unexpected(io_error_at(EINVAL, into.path() / staged[i]));
    items.push_back({from.fd(), name, from.path() / name, false});
    index.push_back(i);
  }
  const int dir = into.fd();
  // The names in use, and the record's steps, are shared by the copying threads.
  std::mutex names_lock;
  std::unordered_set<std::string> in_use(staged.begin(), staged.end());
  std::vector<char> copied(items.size(), 0);
  // The mutex is not recursive, so a step wrapped here must not take it again. That is why
  // note_new touches the set without locking, while held, which is passed unwrapped, locks for
  // itself.
  auto locked = [&](const NameStep& step) {
    return [&names_lock, step](const std::string& name) -> Status {
      std::lock_guard hold(names_lock);
      return step(name);
    };
  };
  auto note_new = [&](const std::string& name) -> Status {
    // Entered before the record is written, so that the other threads already see the name as
    // taken.
    in_use.insert(name);
    return note(name);
  };
  // An empty step has to stay empty: wrapped, it would look set and then call nothing.
  const NameStep made_locked = made ? NameStep(locked(made)) : NameStep();
  auto held = [&](const std::string& name) {
    std::lock_guard hold(names_lock);
    return in_use.contains(name);
  };
  auto copy = [&](std::size_t i) -> Status {
    const std::size_t at = index[i];
    const std::string planned = [&] {
      std::lock_guard hold(names_lock);
      return staged[at];
    }();
    auto part = make_working_entry(
        dir, into.path(), names[at], kStagedSuffix, locked(note_new),
        [&](const std::string& name) { return copy_one_verified(items[i], name, dir, into.path(), made_locked); },
        locked(lost), held, &planned);
    if (!part) return std::unexpected(part.error());
    // The final name and the flag change together, because the clean-up below unlinks
    // staged[index[i]] wherever copied[i] is set.
    std::lock_guard hold(names_lock);
    staged[at] = std::move(*part);
    copied[i] = 1;
    return {};
  };
  // Where staged names repeat, the copies must not overlap: they go one after the other.
  const bool repeat = in_use.size() != staged.size();
  // Staged names {p, p, q} give a set of 2 against a list of 3, which counts as a repeat. The last
  // two callbacks do nothing, since a copy is complete once the first has returned.
  Status done = run_in_order(items.size(), repeat ? 0 : kCopyWorkers, copy, [](std::size_t) -> Status { return {}; },
                             [](std::size_t) {});
  if (!done) {
    // Only the copies made here go: a name someone else took is theirs.
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A failed unlink is ignored, so the caller gets the error that stopped the batch. The
      // staged list still holds the names of the copies removed here.
      if (copied[i]) ::unlinkat(dir, staged[index[i]].c_str(), 0);
    }
  }
  return done;
}

Status stage_file_verified(const fs::path& source, const PinnedFolder& into, const std::string& staged,
                           std::optional<std::string_view> expected_sha256, const NameStep& made, bool follow) {
  const fs::path part_path = into.path() / staged;
  if (!is_plain_name(staged)) return std::unexpected(io_error_at(EINVAL, part_path));
  const int dir = into.fd();
  // Without a digest the source is read a second time for the comparison; with one, only the copy
  // is read back.
  if (!expected_sha256) {
    return copy_one_verified({AT_FDCWD, source.native(), source, follow}, staged, dir, into.path(), made);
  }
  auto fail = [&](AppError error) {
    ::unlinkat(dir, staged.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto copied = copy_file_at(AT_FDCWD, source.c_str(), source, follow, dir, staged.c_str(), part_path, &made);
  if (!copied) return std::unexpected(copied.error());
  Fd copy(::openat(dir, staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  auto actual = copy.get() < 0 ? Result<std::string>(std::unexpected(io_error_at(errno, part_path)))
                               : sha256_of_open_file(copy.get(), part_path);
  // A copy that cannot be opened or hashed is reported as a mismatch too. The check for an empty
  // result keeps it from matching an expected digest that is only white space.
  if (!actual || actual->empty() || !iequals_ascii(*actual, trim_white_space(*expected_sha256))) {
    return fail(new_coded_error(ErrorCode::ChecksumMismatch, fmt::format("the copy of {} differs", error_path(source))));
  }
  return {};
}

Status stage_file_verified(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                           const std::string& staged, const NameStep& made) {
  // O_NOFOLLOW guards only the last component of a path, so both names are checked before they are
  // used with the folders' descriptors.
  if (!is_plain_name(name)) return std::unexpected(io_error_at(EINVAL, from.path() / name));
  if (!is_plain_name(staged)) return std::unexpected(io_error_at(EINVAL, into.path() / staged));
  return copy_one_verified({from.fd(), name, from.path() / name, false}, staged, into.fd(), into.path(), made);
}

}  // namespace velkaro::fsx

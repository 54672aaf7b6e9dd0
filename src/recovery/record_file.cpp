/*
 * Writes record files whole or not at all as far as the disk allows, and carries out what settling
 * does to a record as a file: setting it aside, cutting its torn end, or splitting it in two. The
 * split in hand_over sorts the lines by their offsets, as parse_record noted them, and copies them
 * unchanged, so both parts parse as the original did. New files come before the old one goes, and
 * a failure removes them again.
 */
#include "recovery/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fsx/working_names.h"
#include "log/log.h"
#include "recovery/leftovers.h"
#include "recovery/settling.h"
#include "recovery/step_folders.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;

namespace detail {

namespace {

// A record file made exclusively under a free name of the form `stem` + suffix, with the
// text; its name, added to `made` once it is made.
Status write_record_file(const fsx::PinnedFolder& folder, std::string_view stem, std::string_view text,
                         std::vector<std::string>& made) {
  const std::string name = fsx::free_name(folder, std::string(stem), kLeftoverSuffix);
  // O_EXCL makes the open fail, rather than overwrite, when something took the free name since it
  // was chosen.
  int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error_at(errno, folder.path() / name));
  // Noted before the text is written, so that hand_over also removes a file whose writing failed.
  made.push_back(name);
  Status written = write_record_text(fd, text, folder.path() / name);
  ::close(fd);
  return written;
}

}  // namespace

Status refuse(const fsx::PinnedFolder& state, std::string_view file, const AppError& why) {
  const std::string kept = fsx::free_name(state, std::string(file), fsx::kDamagedRecordSuffix);
  // The rename's own error goes back here: settle_client passes over InvalidData alone, so a
  // record still in place fails an uninstall too.
  if (auto moved = state.rename_new(std::string(file), kept); !moved) return moved;
  std::string text = fmt::format("{}; it is kept as {}, and the client goes on as its files stand", why.text(), kept);
  log_warn(log_target::kInstall, text);
  return std::unexpected(new_coded_error(ErrorCode::InvalidData, std::move(text)));
}

Status cut_at(const fsx::PinnedFolder& state, std::string_view file, std::size_t whole) {
  int fd = ::openat(state.fd(), std::string(file).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, state.path() / file));
  int cut = ::ftruncate(fd, static_cast<off_t>(whole));
  // Kept before the close, which may change errno.
  int e = errno;
  ::close(fd);
  if (cut != 0) return std::unexpected(io_error_at(e, state.path() / file));
  return {};
}

Status hand_over(const fsx::PinnedFolder& folder, std::string_view file, std::string_view text,
                 const detail::Record& record, const fs::path& state_dir, const TakenOut& taken_out) {
  auto undoes = [&](const Step& step) {
    return !same_folder(step.within, state_dir) && step.op != Op::Move && !taken_out(fs::path(step.folder) / step.name);
  };
  // A staged name goes with the step that renames it into place.
  std::map<std::pair<std::string_view, std::string_view>, bool> staged;
  // A staging has the fresh entry as its name, and the step that places it has the same entry as
  // its other name, so folder and name join the two. If placing "tmp1" as "mods" is to be undone,
  // the staging of "tmp1" is undone with it.
  for (const Step& step : record.steps) {
    const bool renames = step.op == Op::Make || step.op == Op::Exchange || step.op == Op::Swap;
    if (renames && !step.other.empty()) staged.emplace(std::pair{std::string_view(step.folder), std::string_view(step.other)}, undoes(step));
  }
  std::set<std::size_t> undone;
  for (const Step& step : record.steps) {
    bool undo = undoes(step);
    if (step.op == Op::Stage || step.op == Op::NotMade) {
      auto placed = staged.find({step.folder, step.name});
      if (placed != staged.end()) undo = placed->second;
    }
    if (undo) undone.insert(step.line_at);
  }
  // The header and the client's line head both.
  std::size_t body = detail::kHeader.size();
  // The client's line is the first after the header, so the steps begin past its line end.
  if (!record.client.empty()) body = text.find('\n', body) + 1;
  std::string undo(text.substr(0, body));
  std::string finish = undo;
  // Stopping at the whole length leaves a cut last line out of both parts; up to there a line end
  // is always found. Moves are never in the undone set, so a "moves" line and its "m" lines stay
  // together and in order.
  for (std::size_t at = body; at < record.whole;) {
    const std::size_t end = text.find('\n', at) + 1;
    (undone.contains(at) ? undo : finish) += text.substr(at, end - at);
    at = end;
  }
  const std::string name(file);
  std::vector<std::string> made;
  // With nothing to undo there is no undo record, while the finishing one is written in either
  // case, under the record's name up to its first dot.
  Status split = undone.empty() ? Status{} : write_record_file(folder, kHandedOverStem, undo, made);
  if (split) split = write_record_file(folder, name.substr(0, name.find('.')), finish, made);
  if (split && ::unlinkat(folder.fd(), name.c_str(), 0) != 0 && !is_missing(errno)) {
    split = std::unexpected(io_error_at(errno, folder.path() / name));
  }
  if (!split) {
    // The record stays whole, as it was: nothing is taken over.
    for (const auto& part : made) (void)::unlinkat(folder.fd(), part.c_str(), 0);
    return split;
  }
  log_warn(log_target::kInstall,
           fmt::format("the uninstall takes over the change in {} that could not be undone whole: {} of its steps "
                       "wait to put the client's own entries back",
                       display_path(folder.path()), undone.size()));
  return {};
}

}  // namespace detail

Status write_record_text(int fd, std::string_view text, const fs::path& path) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  bool cut = false;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk.
      const int e = n < 0 ? errno : ENOSPC;
      // What the disk took of it goes again (shortening needs no space): a line written
      // next follows the last whole one, never a cut one.
      if (cut && start >= 0 && ::ftruncate(fd, start) == 0) (void)::lseek(fd, start, SEEK_SET);
      return std::unexpected(io_error_at(e, path));
    }
    // From here a failure has something to take back: if 40 bytes of a line begun at offset 500
    // were written, the file is cut to 500 again.
    cut = true;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velkaro::recovery

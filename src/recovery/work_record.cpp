/*
 * Writes the on-disk record that lets a change to a client folder be undone or finished after a
 * kill. Callers append step lines before they touch entries; the first append settles what an
 * earlier change left, then creates the record. Later calls share that one descriptor, and
 * identity fields reserved in a line are filled in place once the entry exists. Renaming the
 * record to its done name is the commit point: undo before it takes the steps back, while finish,
 * or undo after it, completes them. Where recording is off, these calls succeed without writing.
 */
#include "recovery/work_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "recovery/record_file.h"
#include "recovery/record_lines.h"
#include "recovery/settling.h"
#include "recovery/step_folders.h"
#include "recovery/steps.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::Op;
using detail::step_line;

namespace {

// The disk of the folder, or of the nearest folder above it that exists.
dev_t disk_of(fs::path folder) {
  // Climbs on every stat failure, not just a missing folder: if /a/b/c cannot be read but /a/b
  // can, the answer is the disk of /a/b.
  struct stat st {};
  while (::stat(fsx::through_held(folder).c_str(), &st) != 0) {
    // The parent of "/" is "/" again, so without this stop an unreadable root would loop for good.
    // The result 0 means no disk was found.
    if (!folder.has_relative_path()) return 0;
    folder = folder.parent_path();
  }
  return st.st_dev;
}

// Two folders whose disk cannot be found both give 0 and so count as being on the same disk.
bool same_disk(const fs::path& a, const fs::path& b) { return disk_of(a) == disk_of(b); }

}  // namespace

// The first name is the record's while its change is under way, the second the one commit()
// renames it to.
std::pair<std::string_view, std::string_view> record_names(RecordKind kind) {
  if (kind == RecordKind::Snapshot) return {fsx::kSnapshotRecordName, fsx::kSnapshotDoneName};
  return {fsx::kWorkRecordName, fsx::kWorkDoneName};
}

WorkRecord::WorkRecord(fs::path state_dir, fs::path client_folder, RecordKind kind)
    : state_dir_(std::move(state_dir)), client_folder_(std::move(client_folder)), kind_(kind) {}

// The source's descriptor becomes -1, so its destructor does not close the one taken over here.
// The cached line folder is not carried across; line() works it out again.
WorkRecord::WorkRecord(WorkRecord&& other) noexcept
    : state_dir_(std::move(other.state_dir_)),
      client_folder_(std::move(other.client_folder_)),
      kind_(other.kind_),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_),
      settled_(other.settled_),
      fills_(std::move(other.fills_)) {}

// The descriptor held so far is closed first, or it would leak. The line cache is dropped because
// its root was worked out from the state and client folders being replaced.
WorkRecord& WorkRecord::operator=(WorkRecord&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_dir_ = std::move(other.state_dir_);
    client_folder_ = std::move(other.client_folder_);
    kind_ = other.kind_;
    fd_ = std::exchange(other.fd_, -1);
    committed_ = other.committed_;
    settled_ = other.settled_;
    fills_ = std::move(other.fills_);
    line_folder_.clear();
  }
  return *this;
}

WorkRecord::~WorkRecord() {
  if (fd_ >= 0) ::close(fd_);
}

// Purely lexical, so the folder need not exist. With state folder /s/st, /s/st/a gives "a" and
// belongs to the state folder, while /s/x gives "../x" and falls to the client folder. So does a
// pair with no relative path between them, such as one absolute and one relative.
fs::path WorkRecord::within(const fs::path& folder) const {
  fs::path rest = folder.lexically_normal().lexically_relative(state_dir_.lexically_normal());
  if (!rest.empty() && *rest.begin() != "..") return state_dir_;
  return client_folder_;
}

std::string WorkRecord::line(detail::Op op, const fs::path& folder, const std::string& name,
                             const std::string& other, ino_t ino, const std::string& stamp) const {
  // Batches call this once per name with the same folder, so the absolute path and its root are
  // kept from the last call. An empty cached folder means nothing is kept. The cache changes
  // inside a const method, so concurrent calls on one object are not allowed.
  if (line_folder_.native().empty() || line_folder_.native() != folder.native()) {
    line_path_ = folder.is_absolute() ? folder : fs::absolute(folder);
    line_within_ = within(line_path_);
    line_folder_ = folder;
  }
  return step_line(op, line_path_, line_within_, name, other, ino, stamp);
}

// Opens the record on first use and writes the given lines at its end. Where given, "at" receives
// the file offset of the first of those lines, and is left untouched when recording is off.
Status WorkRecord::append(std::string_view lines, off_t* at) {
  if (!records()) return {};
  const fs::path path = state_dir_ / record_names(kind_).first;
  // After the commit point the record stands for a finished change, so a further step is refused
  // with EINVAL.
  if (committed_) return std::unexpected(io_error_at(EINVAL, path));
  std::string text;
  if (fd_ < 0) {
    // Must come before the open below: O_EXCL fails on a record still lying under this name, and
    // its steps have to be settled before new ones begin.
    if (auto settled = settle_left(); !settled) return settled;
    std::error_code ec;
    fs::create_directories(fsx::through_held(state_dir_), ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), state_dir_));
    // Not opened for appending: an identity field is filled in place (on Linux a pwrite
    // of a descriptor opened so appends); each write goes at the end, seeked to.
    fd_ = ::open(fsx::through_held(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return std::unexpected(io_error_at(errno, path));
    text = detail::kHeader;
    // The client folder as it is now: a record waits while that folder is away.
    if (auto client = identity_of_folder(client_folder_); client && *client && client_folder_.is_absolute()) {
      // Left out when the folder is missing, its identity cannot be read or its path is relative;
      // the record is then written without it.
      text += detail::client_line(client_folder_, (*client)->ino, (*client)->stamp);
    }
  }
  text += lines;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(io_error_at(errno, path));
  // On the first append the header and client line come before the caller's lines. With end 0, 120
  // bytes of text and 50 bytes of lines, the caller's part starts at 70.
  if (at != nullptr) *at = end + static_cast<off_t>(text.size() - lines.size());
  return write_record_text(fd_, text, path);
}

// will_stage_identified and fill_identity must both build their key here, or the field is not
// found. Normalising makes /g/./m and /g/m equal, but a trailing slash survives it, so both calls
// need to agree on that.
std::string WorkRecord::fill_key(const fs::path& folder, const std::string& name) const {
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder);
  return absolute.lexically_normal().native() + '/' + name;
}

// Reserves an identity field per name before the entries are made; fill_identity later writes into
// it without adding a line.
Status WorkRecord::will_stage_identified(const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty() || !records()) return {};
  const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder);
  std::string lines;
  std::vector<std::pair<std::string, std::size_t>> fields;
  for (const auto& name : names) {
    lines += detail::stage_line(absolute, within(absolute), name);
    fields.emplace_back(fill_key(folder, name), lines.size() - 1 - detail::kFillWidth);
  }
  off_t at = 0;
  if (auto noted = append(lines, &at); !noted) return noted;
  // Offsets so far count from the start of this batch; adding "at" makes them file offsets. They
  // are kept only once the append has succeeded.
  for (auto& [key, offset] : fields) fills_[std::move(key)] = at + static_cast<off_t>(offset);
  return {};
}

// Call it after the entry is made and before it is renamed, since the identity is read under the
// staged name. False means no field was waiting for the name; a field with no entry behind it is
// ENOENT.
Result<bool> WorkRecord::fill_identity(int dir_fd, const fs::path& folder, const std::string& name) {
  if (!records() || fd_ < 0) return false;
  auto field = fills_.find(fill_key(folder, name));
  if (field == fills_.end()) return false;
  auto made = identity_at(dir_fd, name, folder);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(io_error_at(ENOENT, folder / name));
  auto filled = detail::fill_field(fd_, field->second, (*made)->ino, (*made)->stamp, state_dir_ / record_names(kind_).first);
  if (!filled) return std::unexpected(filled.error());
  // Dropped only after a successful write, so a failed fill can be tried again.
  fills_.erase(field);
  return true;
}

// The returned step holds this record and the folder by reference, so both must outlive it and
// stay where they are. A name without a waiting field counts as success.
fsx::NameStep WorkRecord::fill_step(const fsx::PinnedFolder& folder) {
  return [this, &folder](const std::string& name) -> Status {
    auto filled = fill_identity(folder.fd(), folder.path(), name);
    if (!filled) return std::unexpected(filled.error());
    return {};
  };
}

Status WorkRecord::will_stage(const fsx::PinnedFolder& folder, const std::vector<std::string>& names) {
  return will_stage(folder.path(), names);
}

// Joins the lines of all names into a single append, so a batch costs one seek and one write
// request instead of one per name.
Status WorkRecord::append_names(detail::Op op, const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty() || !records()) return {};
  std::string lines;
  for (const auto& name : names) lines += line(op, folder, name);
  return append(lines);
}

Status WorkRecord::will_stage(const fs::path& folder, const std::vector<std::string>& names) {
  return append_names(Op::Stage, folder, names);
}

Status WorkRecord::will_not_make(const fs::path& folder, const std::string& name) {
  return append_names(Op::NotMade, folder, {name});
}

Status WorkRecord::will_not_make(const fs::path& folder, const std::vector<std::string>& names) {
  return append_names(Op::NotMade, folder, names);
}

// Unlike will_stage, this runs after the entry exists: it appends a stage line that carries the
// identity found under the name.
Status WorkRecord::staged_identity(const fsx::PinnedFolder& folder, const std::string& name) {
  if (!records()) return {};
  auto made = identity_at(folder, name);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(io_error_at(ENOENT, folder.path() / name));
  return append(line(Op::Stage, folder.path(), name, {}, (*made)->ino, (*made)->stamp));
}

Result<std::string> WorkRecord::stage_entry(const fsx::PinnedFolder& folder, const std::string& base,
                                            std::string_view suffix, const fsx::NameStep& create,
                                            const fsx::NameStep& note) {
  // A caller's own note replaces the plain stage line, for instance to reserve an identity field;
  // without one, the name is recorded with no identity.
  auto staged = [&](const std::string& name) { return note ? note(name) : will_stage(folder, {name}); };
  auto lost = [&](const std::string& name) { return will_not_make(folder.path(), name); };
  return fsx::make_working_entry(folder.fd(), folder.path(), base, suffix, staged, create, lost);
}

// Run this while the entry still stands under its staged name, before the rename to its final one:
// the identity is read from there and tells the made entry from a stranger.
Status WorkRecord::will_make(const fsx::PinnedFolder& folder, const std::string& from, const std::string& name) {
  if (!records()) return {};
  auto staged = identity_at(folder, from);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return std::unexpected(io_error_at(ENOENT, folder.path() / from));
  return will_make(folder.path(), {{name, **staged, from}});
}

Status WorkRecord::will_make(const fs::path& folder, const std::vector<MadeEntry>& names) {
  if (names.empty() || !records()) return {};
  std::string lines;
  for (const auto& p : names) lines += line(Op::Make, folder, p.name, p.staged, p.identity.ino, p.identity.stamp);
  return append(lines);
}

// No staged name or identity is given, as the entry does not exist yet.
Status WorkRecord::will_make_new(const fsx::PinnedFolder& state_folder, const std::string& name) {
  return append(line(Op::Make, state_folder.path(), name));
}

Status WorkRecord::will_set_aside(const fsx::PinnedFolder& folder, const std::string& name, const std::string& aside) {
  return will_set_aside(folder.path(), folder.fd(), name, aside);
}

// Reads the identity under the present name, so it has to come before the rename; a missing entry
// is ENOENT, not a step to skip.
Status WorkRecord::will_set_aside(const fs::path& folder, int fd, const std::string& name, const std::string& aside) {
  if (!records()) return {};
  auto now = identity_at(fd, name, folder);
  if (!now) return std::unexpected(now.error());
  if (!*now) return std::unexpected(io_error_at(ENOENT, folder / name));
  return append(line(Op::Aside, folder, name, aside, (*now)->ino, (*now)->stamp));
}

Result<bool> WorkRecord::set_aside(const fsx::PinnedFolder& folder, const std::string& name) {
  if (!folder.has_entry(name)) return false;
  const std::string aside = fsx::free_name(folder, name, fsx::kAsideSuffix);
  // The line goes first: a kill between the two calls leaves a line for an aside not yet made,
  // whereas the other order could leave a moved entry that no record knows of.
  if (auto noted = will_set_aside(folder, name, aside); !noted) return std::unexpected(noted.error());
  if (auto moved = folder.rename_new(name, aside); !moved) return std::unexpected(moved.error());
  return true;
}

// Works in two passes: identities and aside names are gathered and recorded in one append, then
// the entries are renamed. Names with no entry are skipped. A failure midway leaves the earlier
// renames in place, already recorded, for the caller to undo.
Status WorkRecord::set_aside(const fsx::PinnedFolder& folder, const std::vector<std::string>& names,
                             std::vector<AppError>* unchangeable) {
  std::vector<std::string> present;
  std::vector<Identity> identities;
  for (const auto& name : names) {
    auto now = identity_at(folder, name);
    if (!now) return std::unexpected(now.error());
    if (!*now) continue;
    present.push_back(name);
    identities.push_back(**now);
  }
  std::vector<std::string> asides = fsx::free_names(folder, present, fsx::kAsideSuffix);
  std::vector<std::pair<std::string, std::string>> moves;
  std::string lines;
  for (std::size_t i = 0; i < present.size(); ++i) {
    lines += line(Op::Aside, folder.path(), present[i], asides[i], identities[i].ino, identities[i].stamp);
    moves.emplace_back(present[i], std::move(asides[i]));
  }
  if (moves.empty()) return {};
  if (auto noted = append(lines); !noted) return noted;
  for (const auto& [name, aside] : moves) {
    auto moved = folder.rename_new(name, aside);
    if (moved) continue;
    const int e = moved.error().sys_errno();
    // Only a refused permission is tolerated, and only when the caller gave a list to collect it
    // in; every other error ends the batch.
    if (unchangeable == nullptr || (e != EPERM && e != EACCES)) return moved;
    // Its line names an aside never made: settling finds nothing to put back or remove.
    log_warn(log_target::kInstall, fmt::format("{} stays: {}", display_path(folder.path() / name), moved.error().text()));
    unchangeable->push_back(io_error_at(e, folder.path() / name));
  }
  return {};
}

// The inode recorded is that of the entry now under the name, not of the fresh one. A missing
// entry is no error here: it is recorded as inode 0.
Status WorkRecord::will_swap_in(const fsx::PinnedFolder& folder, const std::string& name, const std::string& fresh) {
  if (!records()) return {};
  auto now = identity_at(folder, name);
  if (!now) return std::unexpected(now.error());
  return append(line(Op::Swap, folder.path(), name, fresh, *now ? (*now)->ino : 0));
}

Status WorkRecord::will_exchange(const fsx::PinnedFolder& folder, const std::string& name, const std::string& fresh) {
  if (!records()) return {};
  auto now = identity_at(folder, name);
  if (!now) return std::unexpected(now.error());
  return append(line(Op::Exchange, folder.path(), name, fresh, *now ? (*now)->ino : 0));
}

// For three names on one disk this writes one move line and three name lines; across disks three
// stage lines come first. If the source folder cannot be opened, those stage lines are left out
// and the move is still recorded.
Status WorkRecord::will_move(const fs::path& from, const std::vector<std::string>& names, const fs::path& to) {
  if (names.empty() || !records()) return {};
  const fs::path source = from.is_absolute() ? from : fs::absolute(from);
  const fs::path target = to.is_absolute() ? to : fs::absolute(to);
  using detail::escape;
  std::string lines;
  // Across disks an undo copies each file back under a staged name: those lines are
  // written now, so that the undo needs no space on a disk that filled meanwhile.
  if (!same_disk(source, target)) {
    if (auto back = fsx::PinnedFolder::open(source, within(source))) {
      // Each with its identity field, filled in place by the undo's copy.
      for (const auto& name : names) {
        // The field offsets are not put in fills_: the undo takes them from the record as it reads
        // it, and finds the staging already noted when it asks for it.
        lines += detail::stage_line(source, within(source), fsx::free_name(*back, name, fsx::kStagedSuffix));
      }
    }
  }
  // The folders once, then a short line per file: a toggle of many files writes little.
  lines += fmt::format("{} {} {} {} {}\n", detail::step_kind(Op::Move).word, escape(source.native()), escape(within(source).native()),
                       escape(target.native()), escape(within(target).native()));
  lines.reserve(lines.size() + names.size() * 40);
  for (const auto& name : names) {
    // These short lines carry no folder of their own and depend on the move line above them, so
    // they must follow it in the same append.
    lines += "m ";
    lines += escape(name);
    lines += '\n';
  }
  return append(lines);
}

Status WorkRecord::will_remove(const fsx::PinnedFolder& folder, const std::vector<std::string>& names) {
  if (names.empty() || !records()) return {};
  std::string lines;
  for (const auto& name : names) {
    // With what tells it apart, so that settling removes the entry only where it still
    // stands: what took the name after a kill is not the change's.
    auto now = identity_at(folder, name);
    if (!now) return std::unexpected(now.error());
    if (*now) lines += line(Op::Remove, folder.path(), name, {}, (*now)->ino, (*now)->stamp);
  }
  // With every name already gone there is nothing to record; appending empty text would still
  // create a record holding just its header.
  if (lines.empty()) return {};
  return append(lines);
}

// Keeps the old content under a second name while the file stays in place. An absent file is
// recorded as one to be made, so that undoing can take it away.
Status WorkRecord::keep_file(const fsx::PinnedFolder& folder, const std::string& name) {
  if (!records()) return {};
  if (!folder.has_entry(name)) return will_make_new(folder, name);
  std::string kept = fsx::free_name(folder, name, fsx::kAsideSuffix);
  if (auto noted = will_set_aside(folder, name, kept); !noted) return noted;
  // A hard link shares the inode, so the caller has to replace the file by a rename; writing into
  // it in place would change the kept copy too.
  if (::linkat(folder.fd(), name.c_str(), folder.fd(), kept.c_str(), 0) != 0) {
    return std::unexpected(io_error_at(errno, folder.path() / kept));
  }
  return {};
}

// The step concerns the state folder itself, so "-" merely fills the place of an entry name.
Status WorkRecord::will_drop_state_folder() { return append(line(Op::DropState, state_dir_, "-")); }

Status WorkRecord::commit() {
  if (fd_ < 0 || committed_) return {};
  const fs::path from = state_dir_ / record_names(kind_).first;
  const fs::path to = state_dir_ / record_names(kind_).second;
  // Both names lie in the state folder, so the rename is atomic: a kill leaves the record under
  // one name or the other. The open descriptor stays valid across it.
  if (::rename(fsx::through_held(from).c_str(), fsx::through_held(to).c_str()) != 0) {
    return std::unexpected(io_error_at(errno, from));
  }
  // Set only after the rename succeeded, so that after a failed commit undo() still takes the
  // change back.
  committed_ = true;
  return {};
}

// Does nothing once this object has its own record open, as that record would otherwise be settled
// in the middle of its change.
Status WorkRecord::settle_left() {
  // A record left by a killed change is settled before the next change begins.
  if (settled_ || fd_ >= 0 || !records()) return {};
  if (auto settled = settle_work_record(state_dir_, client_folder_, kind_); !settled) return settled;
  settled_ = true;
  return {};
}

Status WorkRecord::settle_own() {
  // Together these resets return the object to its unopened state, so a later append starts a new
  // record. The field offsets belong to the old file and would point into the wrong place in a new
  // one.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  fills_.clear();
  committed_ = false;
  auto settled = settle_record(state_dir_, [this](const fs::path& root) { return same_folder(root, client_folder_); }, kind_, true);
  // A record its undo could not take back whole is left for the next settling.
  settled_ = settled.has_value();
  return settled;
}

// A failed commit is returned with the record still open, so the caller can go on to undo(). Once
// committed, the change stands, so trouble in tidying up is only logged and success is returned.
Status WorkRecord::finish() {
  if (fd_ < 0) return {};
  if (auto committed = commit(); !committed) return committed;
  if (auto finished = settle_own(); !finished) {
    log_warn(log_target::kInstall, fmt::format("finishing the change in {}: {}; the next settling finishes it",
                                               display_path(state_dir_), finished.error().text()));
  }
  return {};
}

// Hands back the error the caller should report: the cause itself, also when nothing was recorded,
// or a rollback error carrying the cause's text when the steps could not all be taken back.
AppError WorkRecord::undo(AppError cause) {
  if (fd_ < 0) return cause;
  if (committed_) {
    // Past its commit point a change stands: what is left of it is finished.
    if (auto finished = settle_own(); !finished) log_warn(log_target::kInstall, finished.error().text());
    return cause;
  }
  if (auto undone = settle_own(); !undone) {
    log_error(log_target::kInstall, fmt::format("putting the client back after \"{}\" failed: {}", cause.text(),
                                                undone.error().text()));
    return new_coded_error(ErrorCode::RollbackFailed, cause.text());
  }
  return cause;
}

}  // namespace velkaro::recovery

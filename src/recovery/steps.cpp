#include "recovery/steps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "fsx/deferred_close.h"
#include "fsx/file_hash.h"
#include "fsx/verified_copy.h"
#include "log/log.h"
#include "recovery/step_entries.h"

namespace velkaro::recovery::detail {

namespace fs = std::filesystem;

namespace {

// What was set aside back under its name. Whatever the change put there is gone by then
// (its own steps come later in the record and are undone first), so in the client the
// name is free, or holds the entry itself (set aside by a second link); anything else
// under it is someone else's and stays, with the old entry beside it. In the state
// folder, the manager's own, the old entry goes back over what the atomic writer put
// there.
Status put_back(const fsx::PinnedFolder& at, const Step& step, bool ours_alone) {
  auto aside = stat_at(at, step.other);
  if (!aside) return std::unexpected(aside.error());
  // Never set aside, or put back already.
  if (!aside->exists) return {};
  auto ours = is_recorded_entry(at, step.other, step);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) {
    keeps(at, step.other, "it is not what the change set aside");
    return {};
  }
  auto current = stat_at(at, step.name);
  if (!current) return std::unexpected(current.error());
  const int fd = at.fd();
  const char* name = step.name.c_str();
  const char* other = step.other.c_str();
  if (!current->exists) {
    if (::renameat2(fd, other, fd, name, RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(io_error_at(errno, at.path() / step.name));
  }
  // A second name of the same file: the name was never replaced.
  if (current->ino == aside->ino) return at.remove(step.other);
  if (!ours_alone) {
    keeps(at, step.other, fmt::format("{} holds an entry the change did not make", display_path(at.path() / step.name)));
    return {};
  }
  if (current->folder || aside->folder) {
    if (::renameat2(fd, other, fd, name, RENAME_EXCHANGE) == 0) return at.remove(step.other);
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error_at(errno, at.path() / step.name));
    if (auto removed = at.remove(step.name); !removed) return removed;
    if (::renameat2(fd, other, fd, name, RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(io_error_at(errno, at.path() / step.name));
  }
  if (::renameat(fd, other, fd, name) == 0) return {};
  return std::unexpected(io_error_at(errno, at.path() / step.name));
}

// The old content under the other name, once set aside: only the entry the change set
// aside, never another under that name.
Status remove_aside(const fsx::PinnedFolder& at, const Step& step) {
  auto ours = is_recorded_entry(at, step.other, step);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return {};
  // Held open across its removal and closed on the helper: freeing the blocks of what was
  // set aside (the replaced manifest, a replaced package) can wait for the disk.
  int held = ::openat(at.fd(), step.other.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  Status removed = at.remove(step.other);
  fsx::close_later(held);
  return removed;
}

// Where an exchange of the name with a fresh copy stands: the copy not made (or gone),
// not swapped in yet, swapped in, or neither (both changed since: nothing is guessed).
enum class Exchanged { NoCopy, Before, After, Unknown };

Result<Exchanged> exchange_state(const fsx::PinnedFolder& at, const Step& step) {
  auto fresh = stat_at(at, step.other);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->exists) return Exchanged::NoCopy;
  auto current = stat_at(at, step.name);
  if (!current) return std::unexpected(current.error());
  // Without the name the copy never got there (two renames, killed between them).
  if (!current->exists || current->ino == step.ino) return Exchanged::Before;
  if (fresh->ino == step.ino) return Exchanged::After;
  return Exchanged::Unknown;
}

// The fresh copy of an exchange that never got in: only what the change made, where the
// record names its entries.
Status drop_fresh_copy(const fsx::PinnedFolder& at, const StepSettling& s) {
  return s.filled_step_by_step ? remove_filled(at, s.step.other, s.made_by) : remove_working(at, s.step.other, s.made_by);
}

// An exchange that an undo takes back: the old content under its name again. `made_by`:
// the step with the fresh copy's identity.
Status undo_exchange(const fsx::PinnedFolder& at, const StepSettling& s) {
  const Step& step = s.step;
  const Step* fresh = s.made_by;
  auto state = exchange_state(at, step);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
    case Exchanged::NoCopy:
      return {};
    case Exchanged::Before:
      return drop_fresh_copy(at, s);
    case Exchanged::After: {
      if (::renameat2(at.fd(), step.other.c_str(), at.fd(), step.name.c_str(), RENAME_EXCHANGE) != 0) {
        return std::unexpected(io_error_at(errno, at.path() / step.name));
      }
      // The copy stood under the name: its own entries went with their steps, and what
      // another wrote into it meanwhile stays in it.
      auto ours = fresh == nullptr ? Result<bool>(true) : is_recorded_entry(at, step.other, *fresh);
      if (!ours) return std::unexpected(ours.error());
      return *ours ? remove_working(at, step.other, nullptr) : Status{};
    }
    case Exchanged::Unknown:
      break;
  }
  keeps(at, step.other, fmt::format("it stands beside {}", display_path(at.path() / step.name)));
  return {};
}

// The old content of a folder that a changed copy of itself replaced, now under the
// fresh name: what the copy was made from goes, each entry only while it is the one
// listed then (a folder once empty, the deepest first); what came after the listing, the
// user's, goes into the folder where its name is free there, and the rest stays beside
// it under the fresh name.
Status drop_copied_from(const fsx::PinnedFolder& at, const StepSettling& s) {
  const Step& step = s.step;
  for (auto listed = s.copied_from->rbegin(); listed != s.copied_from->rend(); ++listed) {
    auto folder = s.folders.of(**listed);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) continue;
    auto ours = is_recorded_entry(**folder, (*listed)->name, **listed);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) continue;
    auto now = stat_at(**folder, (*listed)->name);
    if (!now) return std::unexpected(now.error());
    if (!now->folder) {
      if (auto removed = (*folder)->remove((*listed)->name); !removed) return removed;
    } else if (::unlinkat((*folder)->fd(), (*listed)->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
               errno != EEXIST && !is_missing(errno)) {
      return std::unexpected(io_error_at(errno, (*folder)->path() / (*listed)->name));
    }
  }
  auto old = at.open_folder(step.other);
  if (!old) return is_missing(old.error().sys_errno()) ? Status{} : Status(std::unexpected(old.error()));
  auto names = old->entry_names();
  if (!names) return std::unexpected(names.error());
  if (!names->empty()) {
    auto live = at.open_folder(step.name);
    if (!live) return std::unexpected(live.error());
    for (const auto& name : *names) {
      if (::renameat2(old->fd(), name.c_str(), live->fd(), name.c_str(), RENAME_NOREPLACE) == 0) continue;
      if (errno != EEXIST) return std::unexpected(io_error_at(errno, live->path() / name));
    }
  }
  if (::unlinkat(at.fd(), step.other.c_str(), AT_REMOVEDIR) == 0 || is_missing(errno)) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(io_error_at(errno, at.path() / step.other));
  keeps(at, step.other, fmt::format("it holds what was written into {} after the change copied it, under names taken there",
                                    display_path(at.path() / step.name)));
  return {};
}

// An exchange that stands once made (or the finish of either kind): what is under the
// fresh name goes, the new copy that never got in or the old content it swapped out.
Status drop_exchanged(const fsx::PinnedFolder& at, const StepSettling& s) {
  const Step& step = s.step;
  auto state = exchange_state(at, step);
  if (!state) return std::unexpected(state.error());
  if (*state == Exchanged::Before) return drop_fresh_copy(at, s);
  if (*state == Exchanged::After) return s.copied_from != nullptr ? drop_copied_from(at, s) : at.remove(step.other);
  if (*state == Exchanged::Unknown) keeps(at, step.other, fmt::format("it stands beside {}", display_path(at.path() / step.name)));
  return {};
}

// A file moved across disks: a checked copy under a free staged name, renamed to its
// own name, then its source goes.
Status copy_across(const fsx::PinnedFolder& from, const fsx::PinnedFolder& into, const fs::path& into_within,
                   const std::string& name, SettlingSteps& steps) {
  auto made = fsx::make_working_entry(
      into.fd(), into.path(), name, fsx::kStagedSuffix,
      [&](const std::string& part) { return steps.stage(into, into_within, part); },
      // Its identity on the record as soon as it is made, before it is written.
      [&](const std::string& part) {
        return fsx::stage_file_verified(from, name, into, part, [&](const std::string& p) { return steps.made(into, p); });
      },
      [&](const std::string& part) { return steps.stage(into, into_within, part, Op::NotMade); });
  if (!made) return std::unexpected(made.error());
  const std::string& staged = *made;
  if (::renameat2(into.fd(), staged.c_str(), into.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    AppError error = io_error_at(errno, into.path() / name);
    (void)into.remove(staged);
    return std::unexpected(std::move(error));
  }
  return from.remove(name);
}

// Both names of a moved file stand: the one in the target is a copy made for the move and
// the source was left behind. Told by the record, where the copy's make step holds its
// identity (`copy`), else only across disks (one disk may be mounted twice, so a rename
// that fails there tells nothing); either way only while both hold one content.
bool left_behind(const fsx::PinnedFolder& from, const fsx::PinnedFolder& to, const Step& step, const Step* copy,
                 const Stat& there, const Stat& here) {
  if (copy != nullptr) {
    auto ours = is_recorded_entry(to, step.name, *copy);
    if (!ours || !*ours) return false;
  } else if (here.dev == there.dev) {
    return false;
  }
  return fsx::same_file_content(from.path() / step.name, to.path() / step.name);
}

// A file that left its folder and stands in the other goes back (a checked copy across
// disks, then the arrival goes). Anything else is left as it is. `copy`: the make step of
// a copy the move made in the target.
Status move_back(const fsx::PinnedFolder& from, const Step& step, const Step* copy, StepFolders& folders,
                 SettlingSteps& steps) {
  auto to = folders.move_target(step);
  if (!to) return std::unexpected(to.error());
  if (!*to) return {};
  auto there = stat_at(**to, step.name);
  if (!there) return std::unexpected(there.error());
  auto here = stat_at(from, step.name);
  if (!here) return std::unexpected(here.error());
  if (!there->exists || there->folder) return {};
  if (here->exists) {
    // Both there with one content: a copy that arrived while its source stayed (killed
    // before the source went, or while the undo copied it back), told by its make step's
    // identity, or on two disks, where a move is never a rename. The arrival goes, so the
    // file stands in one folder only.
    if (here->folder || !left_behind(from, **to, step, copy, *there, *here)) return {};
    return (*to)->remove(step.name);
  }
  if (::renameat2((*to)->fd(), step.name.c_str(), from.fd(), step.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EXDEV) return std::unexpected(io_error_at(errno, from.path() / step.name));
  return copy_across(**to, from, step.within, step.name, steps);
}

// A copy that arrived while its source stayed: the source goes.
Status drop_moved_source(const Step& step, const Step* copy, StepFolders& folders) {
  auto from = folders.of(step);
  if (!from) return std::unexpected(from.error());
  if (!*from) return {};
  auto to = folders.move_target(step);
  if (!to) return std::unexpected(to.error());
  if (!*to) return {};
  auto there = stat_at(**to, step.name);
  if (!there) return std::unexpected(there.error());
  auto here = stat_at(**from, step.name);
  if (!here) return std::unexpected(here.error());
  if (!there->exists || there->folder || !here->exists || here->folder) return {};
  // Else both names standing are two links of one file, or someone's file.
  if (!left_behind(**from, **to, step, copy, *there, *here)) return {};
  return (*from)->remove(step.name);
}

// An entry that holds a staged name whose identity field was never filled is not known
// to be the change's (it may have been killed before it made it): it goes only while
// empty, as made (killed before the field was written), never with what is in it.
Status remove_unidentified(const fsx::PinnedFolder& at, const std::string& name) {
  struct stat st {};
  if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return {};
    return std::unexpected(io_error_at(errno, at.path() / name));
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) return at.remove(name);
  if (!S_ISDIR(st.st_mode)) {
    keeps(at, name, "the change did not record it as its own");
    return {};
  }
  return remove_working(at, name, nullptr);
}

Status remove_staged(const fsx::PinnedFolder& at, const StepSettling& s) {
  const Step& step = s.step;
  // An entry of a working folder is the change's only while that folder is its copy: once
  // swapped out, the folder under that name holds the old content.
  if (s.container != nullptr) {
    auto parent = s.folders.of(*s.container);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return {};
    auto copy = is_recorded_entry(**parent, s.container->name, *s.container);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) return {};
  }
  if (s.filled_step_by_step) return remove_filled(at, step.name, s.made_by);
  if (s.made_by == nullptr && step.fills) return remove_unidentified(at, step.name);
  return remove_working(at, step.name, s.made_by);
}

// Each row's undo and finish, the step's folder opened first; a folder that is gone or
// lies elsewhere now holds nothing of the step.
template <Status (*Work)(const fsx::PinnedFolder&, const StepSettling&)>
Status in_folder(const StepSettling& s) {
  auto folder = s.folders.of(s.step);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return {};
  return Work(**folder, s);
}

Status nothing(const fsx::PinnedFolder&, const StepSettling&) { return {}; }

Status undo_make(const fsx::PinnedFolder& at, const StepSettling& s) {
  // Only what the change put there: an entry that took the name meanwhile stays.
  auto ours = is_recorded_entry(at, s.step.name, s.step);
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return {};
  // A folder made empty, or built whole in the client, holds once its steps are undone
  // only what others put in.
  return s.whole && same_folder(s.step.within, s.state_dir) ? at.remove(s.step.name)
                                                            : remove_working(at, s.step.name, nullptr);
}

Status drop_staged(const fsx::PinnedFolder& at, const StepSettling& s) { return remove_staged(at, s); }

Status undo_aside(const fsx::PinnedFolder& at, const StepSettling& s) {
  return put_back(at, s.step, same_folder(s.step.within, s.state_dir));
}

Status finish_aside(const fsx::PinnedFolder& at, const StepSettling& s) { return remove_aside(at, s.step); }

Status undo_exchanged(const fsx::PinnedFolder& at, const StepSettling& s) { return undo_exchange(at, s); }

Status drop_fresh(const fsx::PinnedFolder& at, const StepSettling& s) { return drop_exchanged(at, s); }

Status undo_move(const fsx::PinnedFolder& at, const StepSettling& s) {
  return move_back(at, s.step, s.made_by, s.folders, s.steps);
}

// The move's source folder is opened by the finish itself, with its target.
Status finish_move(const StepSettling& s) { return drop_moved_source(s.step, s.made_by, s.folders); }

Status finish_remove(const fsx::PinnedFolder& at, const StepSettling& s) {
  auto ours = is_recorded_entry(at, s.step.name, s.step);
  if (!ours) return std::unexpected(ours.error());
  return *ours ? at.remove(s.step.name) : Status{};
}

// In the order of Op.
constexpr StepKind kKinds[] = {
    // An entry made where nothing stood (will_make, will_make_tree, will_make_new, make_folder).
    {Op::Make, "make", in_folder<undo_make>, nullptr},
    // A working entry under a name chosen free: it goes whichever way the change ends.
    {Op::Stage, "stage", in_folder<drop_staged>, in_folder<drop_staged>},
    // What a name held, kept under a second name: back on an undo, gone once finished.
    {Op::Aside, "aside", in_folder<undo_aside>, in_folder<finish_aside>},
    // A folder exchanged with a fresh copy: taken back on an undo.
    {Op::Exchange, "exchange", in_folder<undo_exchanged>, in_folder<drop_fresh>},
    // The same where the new content stands once swapped in, either way.
    {Op::Swap, "swap", in_folder<drop_fresh>, in_folder<drop_fresh>},
    // Files moved between two folders, on a "moves" line and an "m" line per file.
    {Op::Move, "moves", in_folder<undo_move>, finish_move},
    // An entry removed only once the change is through.
    {Op::Remove, "remove", in_folder<nothing>, in_folder<finish_remove>},
    // A staged name that something else took first (the exclusive create found it taken),
    // or that a failed staging never came to create: what holds it is not the change's.
    {Op::NotMade, "not-made", in_folder<nothing>, nullptr},
    // The state folder goes with the record once the change is through (the driver's).
    {Op::DropState, "drop-state", in_folder<nothing>, nullptr},
};

// step_kind indexes the table by Op: a row out of place would give a step another's undo.
constexpr bool rows_in_op_order() {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<std::size_t>(kKinds[i].op) != i) return false;
  }
  return std::size(kKinds) == static_cast<std::size_t>(Op::DropState) + 1;
}
static_assert(rows_in_op_order());

}  // namespace

const StepKind& step_kind(Op op) { return kKinds[static_cast<std::size_t>(op)]; }

const StepKind* step_kind_named(std::string_view word) {
  for (const StepKind& kind : kKinds) {
    if (kind.word == word) return &kind;
  }
  return nullptr;
}

}  // namespace velkaro::recovery::detail

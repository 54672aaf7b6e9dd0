#include "recovery/settling.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "fsx/capped_read.h"
#include "fsx/verified_copy.h"
#include "fsx/file_hash.h"
#include "log/log.h"
#include "recovery/leftovers.h"
#include "recovery/record_lines.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::Op;
using detail::Step;

namespace {

// A restore of a large client records a line per file it brings back.
constexpr std::uint64_t kWorkRecordReadLimit = 256ull * 1024 * 1024;

// A name that cannot exist (too long for the folder) is as missing as one that does not.
bool is_missing(int e) { return e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG; }

// The entry goes; one whose name cannot exist was never made.
Status remove_named(const fsx::PinnedFolder& at, const std::string& name) {
  if (name.size() > fsx::kMaxNameBytes) return {};
  return at.remove(name);
}

AppError damaged(const fs::path& record, std::string_view what) {
  return AppError::io_kind(IoKind::InvalidData,
                           fmt::format("the work record {} is damaged: {}", display_path(record), what));
}

// The step's folder where it still lies inside its root; none when it is gone (nothing
// of the step is left there to settle).
Result<std::optional<fsx::PinnedFolder>> open_step_folder(const fs::path& folder, const fs::path& within) {
  auto opened = fsx::PinnedFolder::open(folder, within);
  if (opened) return std::optional<fsx::PinnedFolder>(std::move(*opened));
  if (is_missing(opened.error().sys_errno())) return std::optional<fsx::PinnedFolder>();
  // Elsewhere now (a link swapped in): nothing there is the change's, and nothing there
  // is followed, so the step has nothing to settle. Kept, it would block the client.
  if (error_code(opened.error()) == ErrorCode::InvalidPath) {
    log_warn(log_target::kInstall, fmt::format("settling passes over {}: {}", display_path(folder), opened.error().text()));
    return std::optional<fsx::PinnedFolder>();
  }
  return std::unexpected(opened.error());
}

// The steps' folders, each opened (and checked against its root) once for a run of
// steps instead of once a step: a record names one folder for many files. A folder is
// opened again after a step that renamed or removed an entry on its path, so every
// step still works in what its path names when it is settled. Only the last few stay
// open: a record may name thousands of folders.
class StepFolders {
 public:
  // The folder, or null when it is gone or lies elsewhere now.
  Result<const fsx::PinnedFolder*> open(const std::string& folder, const std::string& within) {
    for (auto held = held_.begin(); held != held_.end(); ++held) {
      if (held->folder == folder && held->within == within) {
        held_.splice(held_.begin(), held_, held);
        return held_.front().handle ? &*held_.front().handle : nullptr;
      }
    }
    auto opened = open_step_folder(folder, within);
    if (!opened) return std::unexpected(opened.error());
    // A step asks for two folders at most, the two newest here: the oldest can go.
    if (held_.size() >= kHeld) held_.pop_back();
    held_.push_front({folder, within, normal_text(folder), std::move(*opened), std::nullopt});
    return held_.front().handle ? &*held_.front().handle : nullptr;
  }
  Result<const fsx::PinnedFolder*> of(const Step& step) { return open(step.folder, step.within); }

  // The names in the step's folder, listed once while the folder is held; none when it
  // cannot be opened or listed. Only for a finish: it removes entries and makes none, so
  // what the listing lacks is not there still, or came since and is not the change's.
  const std::unordered_set<std::string>* listing(const Step& step) {
    auto folder = of(step);
    if (!folder || *folder == nullptr) return nullptr;
    Held& held = held_.front();
    if (!held.names) {
      auto names = (*folder)->entry_names();
      if (!names) return nullptr;
      held.names.emplace(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
    }
    return &*held.names;
  }
  // The folder a move went to, where it still lies inside its root.
  Result<const fsx::PinnedFolder*> move_target(const Step& step) { return open(step.other, step.other_within); }

  // After the step: a folder on a path whose entry it touched is opened again.
  void settled(const Step& step) {
    if (held_.empty()) return;
    const std::string& folder = normal_of(step.folder);
    std::string touched[2] = {folder + step.name + '/', {}};
    if (step.op == Op::Move) {
      touched[1] = normal_text(step.other) + step.name + '/';
    } else if (!step.other.empty()) {
      touched[1] = folder + step.other + '/';
    }
    std::erase_if(held_, [&](const Held& held) {
      return std::any_of(std::begin(touched), std::end(touched),
                         [&](const std::string& t) { return !t.empty() && held.normal.starts_with(t); });
    });
  }

 private:
  static constexpr std::size_t kHeld = 8;
  struct Held {
    std::string folder;
    std::string within;
    // The folder's path made normal, with a closing "/".
    std::string normal;
    std::optional<fsx::PinnedFolder> handle;
    std::optional<std::unordered_set<std::string>> names;
  };
  static std::string normal_text(const std::string& path) {
    std::string text = fs::path(path).lexically_normal().native();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
  }
  // Steps come in runs in one folder: its normal form is made once a run.
  const std::string& normal_of(const std::string& path) {
    if (path != last_folder_) {
      last_folder_ = path;
      last_normal_ = normal_text(path);
    }
    return last_normal_;
  }
  // Newest first; a list, so that a folder handed out stays where it is while another
  // is opened.
  std::list<Held> held_;
  std::string last_folder_;
  std::string last_normal_;
};

struct Stat {
  bool exists = false;
  bool folder = false;
  ino_t ino = 0;
  dev_t dev = 0;
};

Result<Stat> stat_at(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return Stat{};
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  return Stat{true, S_ISDIR(st.st_mode), st.st_ino, st.st_dev};
}

// The entry under the name is the one the step recorded: its inode, and its stamp where
// the record has one (a staging's filled field holds the birth time alone: the file was
// written after it). A step recorded without either takes what it finds.
Result<bool> is_recorded_entry(const fsx::PinnedFolder& folder, const std::string& name, const Step& step) {
  auto now = identity_at(folder, name);
  if (!now) return std::unexpected(now.error());
  if (!*now) return false;
  if (step.ino == 0) return true;
  if ((*now)->ino != step.ino || step.stamp.empty()) return (*now)->ino == step.ino;
  const std::string& stamp = (*now)->stamp;
  return stamp == step.stamp || (step.fills && std::string_view(stamp).substr(0, stamp.find('m')) == step.stamp);
}

void keeps(const fsx::PinnedFolder& at, const std::string& name, std::string_view why) {
  log_warn(log_target::kInstall, fmt::format("settling keeps {}: {}", display_path(at.path() / name), why));
}

// A working entry goes only while it is the one the change made: `made` is the step
// that holds its identity (its staging, or the placement that renames it into place).
// Without one (killed before the identity could be written, or a record of an older
// build) a folder goes only while empty, as the change made it, and a file by its name.
Status remove_working(const fsx::PinnedFolder& at, const std::string& name, const Step* made) {
  if (made != nullptr) {
    auto ours = is_recorded_entry(at, name, *made);
    if (!ours) return std::unexpected(ours.error());
    return *ours ? at.remove(name) : Status{};
  }
  auto now = stat_at(at, name);
  if (!now) return std::unexpected(now.error());
  if (!now->exists) return {};
  if (!now->folder) return remove_named(at, name);
  if (::unlinkat(at.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(io_error_at(errno, at.path() / name));
  keeps(at, name, "the change did not record it as its own");
  return {};
}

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
  return at.remove(step.other);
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

// An exchange that an undo takes back: the old content under its name again. `fresh`:
// the step with the fresh copy's identity.
Status undo_exchange(const fsx::PinnedFolder& at, const Step& step, const Step* fresh) {
  auto state = exchange_state(at, step);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
    case Exchanged::NoCopy:
      return {};
    case Exchanged::Before:
      return remove_working(at, step.other, fresh);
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

// An exchange that stands once made (or the finish of either kind): what is under the
// fresh name goes, the new copy that never got in or the old content it swapped out.
Status drop_exchanged(const fsx::PinnedFolder& at, const Step& step, const Step* fresh) {
  auto state = exchange_state(at, step);
  if (!state) return std::unexpected(state.error());
  if (*state == Exchanged::Before) return remove_working(at, step.other, fresh);
  if (*state == Exchanged::After) return at.remove(step.other);
  if (*state == Exchanged::Unknown) keeps(at, step.other, fmt::format("it stands beside {}", display_path(at.path() / step.name)));
  return {};
}

// Appends a step that settling itself takes to the record it settles, so that a kill
// during the settling leaves that step for the next one.
class SettlingSteps {
 public:
  SettlingSteps(fs::path record, const std::vector<Step>& steps) : record_(std::move(record)), steps_(steps) {}
  ~SettlingSteps() {
    if (fd_ >= 0) ::close(fd_);
  }
  SettlingSteps(const SettlingSteps&) = delete;
  SettlingSteps& operator=(const SettlingSteps&) = delete;

  // A staged name, with its identity field (`op` "stage"), or a name not made.
  Status stage(const fsx::PinnedFolder& folder, const fs::path& within, const std::string& name,
               std::string_view op = "stage") {
    const std::string key = folder.path().native() + '/' + name;
    // A move across disks records its undo's staged names beforehand, so that the undo
    // needs no space on a disk that filled.
    if (op == "stage" && recorded(key)) return {};
    if (auto opened = open(); !opened) return opened;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::unexpected(io_error_at(errno, record_));
    const bool staging = op == "stage";
    const std::string line =
        staging ? detail::stage_line(folder.path(), within, name) : detail::step_line(op, folder.path(), within, name, {}, 0, {});
    if (auto written = write_record_text(fd_, line, record_); !written) return written;
    if (staging) fields_[key] = end + static_cast<off_t>(line.size() - 1 - detail::kFillWidth);
    return {};
  }

  // The entry just made under a name staged so: its identity into the field, in place.
  Status made(const fsx::PinnedFolder& folder, const std::string& name) {
    auto field = fields_.find(folder.path().native() + '/' + name);
    if (field == fields_.end()) return {};
    auto now = identity_at(folder, name);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::unexpected(io_error_at(ENOENT, folder.path() / name));
    if (auto opened = open(); !opened) return opened;
    return detail::fill_field(fd_, field->second, (*now)->ino, (*now)->stamp, record_);
  }

 private:
  // Not opened for appending: a pwrite there would append.
  Status open() {
    if (fd_ >= 0) return {};
    fd_ = ::open(record_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(io_error_at(errno, record_));
    return {};
  }
  // Whether the record has the staging already; one with an identity field is filled.
  bool recorded(const std::string& key) {
    if (!staged_) {
      staged_.emplace();
      for (const Step& step : steps_) {
        if (step.op != Op::Stage) continue;
        std::string at = step.folder + '/' + step.name;
        if (step.fills) fields_[at] = static_cast<off_t>(step.fill_at);
        staged_->insert(std::move(at));
      }
    }
    return staged_->contains(key);
  }
  fs::path record_;
  const std::vector<Step>& steps_;
  std::optional<std::unordered_set<std::string>> staged_;
  std::unordered_map<std::string, off_t> fields_;
  int fd_ = -1;
};

// A file moved across disks: a checked copy under a free staged name, renamed to its
// own name, then its source goes.
Status copy_across(const fsx::PinnedFolder& from, const fsx::PinnedFolder& into, const fs::path& into_within,
                   const std::string& name, SettlingSteps& steps) {
  auto made = fsx::make_working_entry(
      into.fd(), into.path(), name, fsx::kStagedSuffix,
      [&](const std::string& part) { return steps.stage(into, into_within, part); },
      [&](const std::string& part) { return fsx::stage_file_verified(from, name, into, part); },
      [&](const std::string& part) { return steps.stage(into, into_within, part, "not-made"); });
  if (!made) return std::unexpected(made.error());
  const std::string& staged = *made;
  if (auto noted = steps.made(into, staged); !noted) {
    (void)into.remove(staged);
    return noted;
  }
  if (::renameat2(into.fd(), staged.c_str(), into.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    AppError error = io_error_at(errno, into.path() / name);
    (void)into.remove(staged);
    return std::unexpected(std::move(error));
  }
  return from.remove(name);
}

// Both names of a moved file stand: the one in the target is a copy made for the move and
// the source was left behind. Told by the record, where the copy's placement holds its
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
// disks, then the arrival goes). Anything else is left as it is. `copy`: the placement of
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
    // before the source went, or while the undo copied it back), told by its placement's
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

Status remove_staged(const fsx::PinnedFolder& at, const Step& step, const Step* placement) {
  if (placement == nullptr && step.fills) return remove_unidentified(at, step.name);
  return remove_working(at, step.name, placement);
}

// `placement`: for a working name (staged, or the fresh copy of an exchange), the step
// that holds the identity of the entry the change made there. `whole`: a placed folder
// that was built whole under its fresh name, not made empty and filled step by step.
Status undo_step(const Step& step, const Step* placement, bool whole, const fs::path& state_dir, StepFolders& folders,
                 SettlingSteps& steps) {
  auto folder = folders.of(step);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return {};
  const fsx::PinnedFolder& at = **folder;
  switch (step.op) {
    case Op::Make: {
      // Only what the change put there: an entry that took the name meanwhile stays.
      auto ours = is_recorded_entry(at, step.name, step);
      if (!ours) return std::unexpected(ours.error());
      if (!*ours) return {};
      // A folder made empty, or built whole in the client, holds once its steps are undone
      // only what others put in.
      return whole && same_folder(step.within, state_dir) ? at.remove(step.name) : remove_working(at, step.name, nullptr);
    }
    case Op::Stage:
      return remove_staged(at, step, placement);
    case Op::Aside:
      return put_back(at, step, same_folder(step.within, state_dir));
    case Op::Exchange:
      return undo_exchange(at, step, placement);
    case Op::Swap:
      return drop_exchanged(at, step, placement);
    case Op::Move:
      return move_back(at, step, placement, folders, steps);
    case Op::Remove:
    case Op::NotMade:
    case Op::DropState:
      return {};
  }
  return {};
}

// What a finished change leaves of these steps is its own result.
bool finishes_nothing(Op op) { return op == Op::Make || op == Op::NotMade || op == Op::DropState; }

// `placement`: for a staged name, the step that renames it into place.
Status finish_step(const Step& step, const Step* placement, StepFolders& folders) {
  if (step.op == Op::Move) return drop_moved_source(step, placement, folders);
  if (finishes_nothing(step.op)) return {};
  auto folder = folders.of(step);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return {};
  const fsx::PinnedFolder& at = **folder;
  switch (step.op) {
    case Op::Remove: {
      auto ours = is_recorded_entry(at, step.name, step);
      if (!ours) return std::unexpected(ours.error());
      return *ours ? at.remove(step.name) : Status{};
    }
    case Op::Stage:
      return remove_staged(at, step, placement);
    case Op::Aside:
      return remove_aside(at, step);
    default:
      return drop_exchanged(at, step, placement);
  }
}

struct NameInFolderHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& entry) const noexcept {
    return std::hash<std::string_view>{}(entry.second) * 31 ^ std::hash<std::string_view>{}(entry.first);
  }
};

// A record that cannot be read, or names a place it may not touch, is not guessed at: it
// is kept aside under a free name for support, and the client goes on from its files.
// InvalidData once it is aside; the error of the rename while it cannot be.
Status refuse(const fsx::PinnedFolder& state, std::string_view file, const AppError& why) {
  const std::string kept = fsx::free_name(state, std::string(file), fsx::kDamagedRecordSuffix);
  if (auto moved = state.rename_new(std::string(file), kept); !moved) return moved;
  std::string text = fmt::format("{}; it is kept as {}, and the client goes on as its files stand", why.text(), kept);
  log_warn(log_target::kInstall, text);
  return std::unexpected(new_coded_error(ErrorCode::InvalidData, std::move(text)));
}

// Whether the record's client folder is there as it was when the record was begun: a
// drive that is not mounted yet leaves it missing, or an empty folder in its place.
enum class ClientFolder { There, Away, Other };

Result<ClientFolder> client_folder_of(const detail::Record& record, const fs::path& state_dir) {
  // Only a record with steps in the client waits for it.
  const std::string* root = nullptr;
  for (const auto& step : record.steps) {
    for (const std::string* r : {&step.within, step.op == Op::Move ? &step.other_within : nullptr}) {
      if (r != nullptr && !same_folder(*r, state_dir)) root = r;
    }
    if (root != nullptr) break;
  }
  if (root == nullptr) return ClientFolder::There;
  const fs::path folder = record.client.empty() ? fs::path(*root) : fs::path(record.client);
  auto now = identity_of_folder(folder);
  if (!now) return std::unexpected(now.error());
  if (!*now) return ClientFolder::Away;
  if (record.client.empty() || record.client_ino == 0) return ClientFolder::There;
  bool same = (*now)->ino == record.client_ino &&
              ((*now)->stamp.empty() || record.client_stamp.empty() || (*now)->stamp == record.client_stamp);
  return same ? ClientFolder::There : ClientFolder::Other;
}

// A cut last line was never a step: it goes before settling appends a line of its own.
Status cut_at(const fsx::PinnedFolder& state, std::string_view file, std::size_t whole) {
  int fd = ::openat(state.fd(), std::string(file).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, state.path() / file));
  int cut = ::ftruncate(fd, static_cast<off_t>(whole));
  int e = errno;
  ::close(fd);
  if (cut != 0) return std::unexpected(io_error_at(e, state.path() / file));
  return {};
}

// The record files of a state folder: while a change runs, done, and kept as leftovers.
bool is_record_name(std::string_view name) {
  for (RecordKind kind : {RecordKind::Change, RecordKind::Snapshot}) {
    if (name == record_names(kind).first || name == record_names(kind).second) return true;
  }
  return name.ends_with(kLeftoverSuffix);
}

// Whether the state folder holds a leftover record other than `record`.
Result<bool> holds_leftovers(const fsx::PinnedFolder& folder, std::string_view record) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  return std::any_of(names->begin(), names->end(),
                     [&](const std::string& n) { return n != record && n.ends_with(kLeftoverSuffix); });
}

// The file by which reads tell the mod pack installed in the client, and the one that
// names the client (the uninstall-only mode finds the client by it).
constexpr std::string_view kManifestName = "manifest.ini";
constexpr std::string_view kClientIniName = "client.ini";

// What the state folder holds but its records and client.ini, the manifest first: from
// its removal on, no read finds the mod pack installed. Every entry is tried.
Status clear_state_folder(const fsx::PinnedFolder& folder) {
  Status first = folder.remove(std::string(kManifestName));
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (is_record_name(name) || name == kManifestName || name == kClientIniName) continue;
    if (auto removed = folder.remove(name); !removed && first) first = std::move(removed);
  }
  return first;
}

// The folder holds nothing but client.ini and the record: cleared by an uninstall, and
// not taken into use again since.
Result<bool> holds_only_record(const fsx::PinnedFolder& folder, std::string_view record) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  return std::all_of(names->begin(), names->end(),
                     [&](const std::string& n) { return n == record || n == kClientIniName; });
}

// The uninstall's last step: the state folder goes with the record in it, renamed out of
// the clients folder whole. Where it cannot be renamed (the removal folder cannot be
// made, a full disk), its entries go where they are and the record last, so that a kill
// on the way leaves the record to finish it. Leftover records of earlier changes whose
// entries still stand keep the folder, emptied, for the settlings that try them again:
// false then, and the record is kept with them, to remove the folder after the last.
Result<bool> drop_state_folder(const fsx::PinnedFolder& folder, const fs::path& state_dir, const std::string& record) {
  auto leftovers = holds_leftovers(folder, record);
  if (!leftovers) return std::unexpected(leftovers.error());
  if (*leftovers) {
    if (auto cleared = clear_state_folder(folder); !cleared) return std::unexpected(cleared.error());
    return false;
  }
  auto gone = fsx::remove_path_renamed(state_dir, removing_folder_of(state_dir));
  if (gone) {
    // Start-up empties the removal folder.
    if (*gone) log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), (*gone)->text()));
    return true;
  }
  log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), gone.error().text()));
  if (auto cleared = clear_state_folder(folder); !cleared) return std::unexpected(cleared.error());
  if (auto removed = folder.remove(std::string(kClientIniName)); !removed) return std::unexpected(removed.error());
  if (::unlinkat(folder.fd(), record.c_str(), 0) != 0 && !is_missing(errno)) {
    return std::unexpected(io_error_at(errno, state_dir / record));
  }
  if (::rmdir(state_dir.c_str()) != 0 && !is_missing(errno)) {
    log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), std::strerror(errno)));
  }
  return true;
}

// A done record whose steps could not all be finished: kept under a free leftover name,
// so that the next change's commit point does not take its name.
Status keep_leftover(const fsx::PinnedFolder& folder, std::string_view file) {
  const std::string name(file);
  const std::string kept = fsx::free_name(folder, name.substr(0, name.find('.')), kLeftoverSuffix);
  if (::renameat2(folder.fd(), name.c_str(), folder.fd(), kept.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  return {};
}

// The one record under that name: finished when `committed`, undone otherwise; a
// `leftover` is a finished record kept for the steps it could not finish. With `waits`,
// a record made in a client folder that is another one now waits as one whose folder is
// away; without, it is refused.
Status settle_record_file(const fs::path& state_dir, std::string_view file, bool committed, const ClientCheck& client,
                          bool own, bool waits, bool leftover = false) {
  const fs::path path = state_dir / file;
  struct stat st {};
  if (::lstat(fsx::through_held(path).c_str(), &st) != 0) {
    if (is_missing(errno)) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) return std::unexpected(folder.error());
  // A link is never read: what it leads to is no record of this client's.
  if (S_ISLNK(st.st_mode)) return refuse(*folder, file, damaged(path, "a link in its place"));
  if (!S_ISREG(st.st_mode)) return refuse(*folder, file, damaged(path, "not a file"));
  // Opened without following a link, in case one took the name since.
  auto text = folder->read_file(std::string(file), kWorkRecordReadLimit);
  if (!text) {
    if (fsx::is_too_large(text.error())) return refuse(*folder, file, damaged(path, "too large"));
    return std::unexpected(text.error());
  }
  auto parsed = detail::parse_record(path, *text);
  if (!parsed) return refuse(*folder, file, parsed.error());
  const std::vector<Step>* steps = &parsed->steps;
  // Every step lies in this state folder or in its own client: a record that names any
  // other place is not acted on, whatever it says.
  // Steps name few roots, each checked once.
  std::vector<std::string> allowed_roots;
  if (!parsed->client.empty() && !client(parsed->client)) {
    return refuse(*folder, file, damaged(path, fmt::format("another client: {}", display_path(parsed->client))));
  }
  for (const auto& step : *steps) {
    for (const std::string* root : {&step.within, step.op == Op::Move ? &step.other_within : nullptr}) {
      if (root == nullptr || std::find(allowed_roots.begin(), allowed_roots.end(), *root) != allowed_roots.end()) {
        continue;
      }
      if (!same_folder(*root, state_dir) && !client(*root)) {
        return refuse(*folder, file, damaged(path, fmt::format("a step outside the client: {}", display_path(*root))));
      }
      allowed_roots.push_back(*root);
    }
  }
  // Every step would find nothing in a client folder that is away: settled so, the
  // change would stay half made once the folder is back. The record waits for it.
  auto there = client_folder_of(*parsed, state_dir);
  if (!there) return std::unexpected(there.error());
  if (*there == ClientFolder::Away || (*there == ClientFolder::Other && waits)) {
    return std::unexpected(new_coded_error(
        ErrorCode::ClientNotFound, fmt::format("the client folder of the work record {} is not there: the record waits for it",
                                               display_path(path))));
  }
  if (*there == ClientFolder::Other) {
    return refuse(*folder, file, damaged(path, "its client folder is another one now"));
  }
  if (parsed->whole < text->size()) {
    if (auto cut = cut_at(*folder, file, parsed->whole); !cut) return cut;
  }
  Status first;
  auto note = [&](Status done) {
    if (!done && first) first = std::move(done);
  };
  StepFolders folders;
  // Each staged name with the placement that renames it into place: the first one after
  // it in the record (a name freed by its rename can be staged again later).
  std::vector<const Step*> placement_of(steps->size(), nullptr);
  // The placed folders that were built whole under a staged name with its identity.
  std::vector<bool> whole(steps->size(), false);
  // The steps of names another took first, so that nothing of them was made.
  std::vector<bool> lost(steps->size(), false);
  // The placements of the copies that moves made.
  std::vector<bool> moved_copy(steps->size(), false);
  {
    using Key = std::pair<std::string_view, std::string_view>;
    std::unordered_map<Key, std::size_t, NameInFolderHash> staged;
    std::unordered_set<Key, NameInFolderHash> identified;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const Step& step = (*steps)[i];
      if (step.op == Op::Stage) staged[{step.folder, step.name}] = i;
      if (step.op == Op::Stage && step.ino != 0) identified.insert({step.folder, step.name});
      if (step.op != Op::Make || step.other.empty()) continue;
      whole[i] = identified.contains({step.folder, step.other});
      auto found = staged.find({step.folder, step.other});
      if (found == staged.end()) continue;
      placement_of[found->second] = &step;
      staged.erase(found);
    }
    // A file moved by a copy: the copy's placement in the target folder.
    std::unordered_map<std::string, const Step*> copies;
    auto key_of = [](const std::string& folder, const std::string& name) {
      return fs::path(folder).lexically_normal().native() + '/' + name;
    };
    const bool moves = std::any_of(steps->begin(), steps->end(), [](const Step& s) { return s.op == Op::Move; });
    for (const Step& step : *steps) {
      if (moves && step.op == Op::Make && !step.other.empty()) copies.emplace(key_of(step.folder, step.name), &step);
    }
    if (!copies.empty()) {
      // A move's lines share their folders.
      const std::string* last = nullptr;
      std::string target;
      for (std::size_t i = 0; i < steps->size(); ++i) {
        const Step& step = (*steps)[i];
        if (step.op != Op::Move) continue;
        if (last == nullptr || *last != step.other) target = key_of(step.other, {});
        last = &step.other;
        auto found = copies.find(target + step.name);
        if (found == copies.end()) continue;
        placement_of[i] = found->second;
        // The move's undo takes the copy back (its source may be gone): the copy's own
        // placement is not undone on its own.
        moved_copy[static_cast<std::size_t>(found->second - steps->data())] = true;
      }
    }
    // From the end: a staging written before the entry was made takes its identity from
    // the line after it, and an exchange its fresh copy's.
    std::unordered_map<Key, const Step*, NameInFolderHash> identity;
    std::unordered_set<Key, NameInFolderHash> not_made;
    for (std::size_t i = steps->size(); i-- > 0;) {
      const Step& step = (*steps)[i];
      const bool fresh = step.op == Op::Exchange || step.op == Op::Swap;
      const Key key{step.folder, fresh ? step.other : step.name};
      if (step.op == Op::NotMade) not_made.insert(key);
      if (step.op != Op::Stage && step.op != Op::Make && !fresh) continue;
      lost[i] = not_made.contains(key);
      if (step.op == Op::Make) continue;
      if (step.op == Op::Stage && step.ino != 0) {
        if (placement_of[i] == nullptr) placement_of[i] = &step;
        identity[key] = placement_of[i];
      } else if (placement_of[i] == nullptr) {
        auto found = identity.find(key);
        if (found != identity.end()) placement_of[i] = found->second;
      }
    }
  }
  if (committed) {
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const Step& step = (*steps)[i];
      // The process that moved the files removed each source a copy left, or failed.
      if (own && step.op == Op::Move) continue;
      if (finishes_nothing(step.op) || lost[i]) continue;
      // A staged name renamed into place is free as a rule: one listing of its folder
      // tells so for all of them.
      if (step.op == Op::Stage && placement_of[i] != nullptr) {
        const auto* names = folders.listing(step);
        if (names != nullptr && !names->contains(step.name)) continue;
      }
      note(finish_step(step, placement_of[i], folders));
      folders.settled(step);
    }
  } else {
    SettlingSteps settling(path, *steps);
    // The last step first; a name another took meanwhile is no longer the change's own.
    for (std::size_t i = steps->size(); i-- > 0;) {
      const Step& step = (*steps)[i];
      if (step.op == Op::NotMade || lost[i] || moved_copy[i]) continue;
      note(undo_step(step, placement_of[i], whole[i], state_dir, folders, settling));
      folders.settled(step);
    }
  }
  // A change whose last step is the state folder's removal (an uninstall) is through
  // only once the folder is gone, and the record goes with it.
  const bool drops =
      committed && std::any_of(steps->begin(), steps->end(), [](const Step& s) { return s.op == Op::DropState; });
  // Every step is tried; one that fails keeps the record for the next settling.
  if (!first) {
    log_warn(log_target::kInstall,
             fmt::format("settling the interrupted change in {}: {}", display_path(state_dir), first.error().text()));
    if (!committed) return first;
    // Past its commit point the change stands: what cannot be finished now stays under
    // its working name for a later settling, and fails no command.
    if (leftover) return {};
    if (drops) {
      if (auto cleared = clear_state_folder(*folder); !cleared) log_warn(log_target::kInstall, cleared.error().text());
    }
    return keep_leftover(*folder, file);
  }
  if (!own && !steps->empty()) {
    log_info(log_target::kInstall, fmt::format("settled an interrupted change in {} ({})", display_path(state_dir),
                                               committed ? "finished" : "undone"));
  }
  if (drops && !leftover) {
    auto dropped = drop_state_folder(*folder, state_dir, std::string(file));
    if (dropped && *dropped) return {};
    if (!dropped) {
      // Cleared now, manifest first, so that no read finds the mod pack installed: the
      // leftover's drop waits for a folder that holds nothing else.
      log_warn(log_target::kInstall, dropped.error().text());
      if (auto cleared = clear_state_folder(*folder); !cleared) log_warn(log_target::kInstall, cleared.error().text());
    }
    // Kept as a leftover: its drop is not tried again over a state folder in use since.
    return keep_leftover(*folder, file);
  }
  if (leftover) {
    // An uninstall's state folder, cleared already, goes with its last leftover; one
    // taken into use again since holds more than client.ini.
    auto alone = holds_only_record(*folder, file);
    if (alone && *alone) {
      auto dropped = drop_state_folder(*folder, state_dir, std::string(file));
      if (dropped && *dropped) return {};
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_at(errno, path));
  return {};
}

// Each leftover record of that kind, tried again; again while one goes and others stay
// (an uninstall's waits for the others).
Status settle_leftovers(const fs::path& state_dir, const ClientCheck& client, RecordKind kind, bool waits) {
  Status refused;
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) return is_missing(folder.error().sys_errno()) ? Status{} : Status(std::unexpected(folder.error()));
  const std::string_view running = record_names(kind).first;
  const std::string_view stem = running.substr(0, running.find('.'));
  for (std::size_t before = 0;;) {
    auto names = folder->entry_names();
    if (!names) return std::unexpected(names.error());
    std::erase_if(*names, [&](const std::string& name) {
      const std::string_view middle = std::string_view(name).substr(std::min(stem.size(), name.size()));
      return !name.ends_with(kLeftoverSuffix) || !name.starts_with(stem) ||
             (!middle.starts_with('.') && !middle.starts_with('-'));
    });
    if (names->empty() || names->size() == before) return refused;
    before = names->size();
    for (const auto& name : *names) {
      // Never the process's own record: its moves are to be finished like any other's.
      auto settled = settle_record_file(state_dir, name, true, client, false, waits, true);
      if (settled) continue;
      if (error_code(settled.error()) == ErrorCode::InvalidData) {
        if (refused) refused = std::move(settled);
        continue;
      }
      // Past its commit point a leftover fails no command: the next settling tries again.
      log_warn(log_target::kInstall, settled.error().text());
    }
  }
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

Status write_record_text(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(io_error_at(n < 0 ? errno : ENOSPC, path));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status settle_record(const fs::path& state_dir, const ClientCheck& is_client, RecordKind kind, bool own, bool waits) {
  auto [running, done] = record_names(kind);
  // A record refused is aside by then: the others are settled still, the refusal answered once.
  auto left = settle_leftovers(state_dir, is_client, kind, waits);
  if (!left && error_code(left.error()) != ErrorCode::InvalidData) return left;
  auto finished = settle_record_file(state_dir, done, true, is_client, own, waits);
  if (!finished && error_code(finished.error()) != ErrorCode::InvalidData) return finished;
  auto undone = settle_record_file(state_dir, running, false, is_client, own, waits);
  if (!undone && error_code(undone.error()) != ErrorCode::InvalidData) return undone;
  if (!left) return left;
  return finished ? undone : finished;
}

Result<std::vector<fs::path>> unfinished_entries(const fs::path& state_dir) {
  std::vector<fs::path> out;
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) {
    if (is_missing(folder.error().sys_errno())) return out;
    return std::unexpected(folder.error());
  }
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!name.ends_with(kLeftoverSuffix)) continue;
    // One that cannot be read is no one's to list: the next settling keeps it aside.
    auto text = folder->read_file(name, kWorkRecordReadLimit);
    if (!text) continue;
    auto record = detail::parse_record(state_dir / name, *text);
    if (!record) continue;
    for (const Step& step : record->steps) {
      if (same_folder(step.within, state_dir) || step.op == Op::Move || finishes_nothing(step.op)) continue;
      const bool renamed = step.op == Op::Aside || step.op == Op::Exchange || step.op == Op::Swap;
      fs::path path = fs::path(step.folder) / (renamed ? step.other : step.name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      // What took the name since is not the change's.
      if ((step.op == Op::Aside || step.op == Op::Remove) && step.ino != 0 && st.st_ino != step.ino) continue;
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
  }
  return out;
}

Status settle_work_record(const fs::path& state_dir, const ClientCheck& is_client, RecordKind kind) {
  return settle_record(state_dir, is_client, kind, false, true);
}

Status settle_work_record(const fs::path& state_dir, const fs::path& client_folder, RecordKind kind) {
  return settle_record(state_dir, [&](const fs::path& root) { return same_folder(root, client_folder); }, kind, false);
}

}  // namespace velkaro::recovery

#include "recovery/settling.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "clients/path_key.h"
#include "fsx/capped_read.h"
#include "log/log.h"
#include "recovery/leftovers.h"
#include "recovery/record_lines.h"
#include "recovery/step_folders.h"
#include "recovery/steps.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::is_missing;
using detail::Op;
using detail::Step;
using detail::StepFolders;

namespace {

// A restore of a large client records a line per file it brings back.
constexpr std::uint64_t kWorkRecordReadLimit = 256ull * 1024 * 1024;

AppError damaged(const fs::path& record, std::string_view what) {
  return AppError::io_kind(IoKind::InvalidData,
                           fmt::format("the work record {} is damaged: {}", display_path(record), what));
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

// The emptied folder goes through the folder that holds it now, and only while its name
// there is still this very folder: a link swapped in on the way leads the removal nowhere.
Status remove_held_folder(const fsx::PinnedFolder& folder, const fs::path& path) {
  const std::string name = path.filename().native();
  int parent = ::openat(folder.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return std::unexpected(io_error_at(errno, path.parent_path()));
  struct stat held {};
  struct stat there {};
  int e = 0;
  if (::fstat(folder.fd(), &held) != 0 || ::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    e = is_missing(errno) ? 0 : errno;
  } else if (held.st_dev == there.st_dev && held.st_ino == there.st_ino &&
             ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !is_missing(errno)) {
    e = errno;
  }
  ::close(parent);
  if (e != 0) return std::unexpected(io_error_at(e, path));
  return {};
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
  if (auto removed = remove_held_folder(folder, state_dir); !removed) {
    log_warn(log_target::kInstall, fmt::format("removing {}: {}", display_path(state_dir), removed.error().text()));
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

// A record file made exclusively under a free name of the form `stem` + suffix, with the
// text; its name, added to `made` once it is made.
Status write_record_file(const fsx::PinnedFolder& folder, std::string_view stem, std::string_view text,
                         std::vector<std::string>& made) {
  const std::string name = fsx::free_name(folder, std::string(stem), kLeftoverSuffix);
  int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error_at(errno, folder.path() / name));
  made.push_back(name);
  Status written = write_record_text(fd, text, folder.path() / name);
  ::close(fd);
  return written;
}

// The open record `file`, whose undo a lasting fault stopped, taken over by an uninstall:
// the lines of its steps on the client's entries that the uninstall does not take out
// (what it set aside, exchanged or placed of the user's and other authors'), a staging
// with the step that places it, go to a record that every settling undoes; the rest (the
// mod pack's entries, the moves of parked packages, the state folder's files) to a
// leftover that every settling finishes, so nothing of the mod pack comes back once the
// fault is gone. Each is written whole before the record goes: a kill between leaves
// the record to settle again, each of its steps done once.
Status hand_over(const fsx::PinnedFolder& folder, std::string_view file, std::string_view text,
                 const detail::Record& record, const fs::path& state_dir, const TakenOut& taken_out) {
  auto undoes = [&](const Step& step) {
    return !same_folder(step.within, state_dir) && step.op != Op::Move && !taken_out(fs::path(step.folder) / step.name);
  };
  // A staged name goes with the step that renames it into place.
  std::map<std::pair<std::string_view, std::string_view>, bool> staged;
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
  if (!record.client.empty()) body = text.find('\n', body) + 1;
  std::string undo(text.substr(0, body));
  std::string finish = undo;
  for (std::size_t at = body; at < record.whole;) {
    const std::size_t end = text.find('\n', at) + 1;
    (undone.contains(at) ? undo : finish) += text.substr(at, end - at);
    at = end;
  }
  const std::string name(file);
  std::vector<std::string> made;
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

// The one record under that name: finished when `committed`, undone otherwise; a
// `leftover` is a finished record kept for the steps it could not finish, or one taken
// over by an uninstall, undone. With `waits`, a record made in a client folder that is
// another one now waits as one whose folder is away; without, it is refused. With
// `taken_out`, an open record whose undo fails is taken over (hand_over).
Status settle_record_file(const fs::path& state_dir, std::string_view file, bool committed, const ClientCheck& client,
                          bool own, bool waits, bool leftover = false, const TakenOut& taken_out = {}) {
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
  // The entries a change made one by one inside a working folder it staged with its
  // identity (a copy into a fresh folder), each with that folder's staging; every step
  // that stages, places or exchanges that folder then knows it was filled step by step,
  // and its swap the old content's entries its copy was made from.
  std::vector<const Step*> container_of(steps->size(), nullptr);
  std::vector<bool> filled_inside(steps->size(), false);
  std::unordered_map<std::size_t, std::vector<const Step*>> copied_from;
  // Names an undo's copies back across disks would take, written before the move: used
  // only by such a copy, which fills their identity.
  std::vector<bool> reserved(steps->size(), false);
  {
    auto path_of = [](const std::string& folder, const std::string& name) {
      return (fs::path(folder) / name).lexically_normal().native();
    };
    std::unordered_map<std::string, std::size_t> staged_folders;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const Step& step = (*steps)[i];
      if (step.op == Op::Stage && step.ino != 0) staged_folders.emplace(path_of(step.folder, step.name), i);
      if (step.op == Op::Move && (i == 0 || (*steps)[i - 1].op != Op::Move)) {
        for (std::size_t j = i; j-- > 0;) {
          const Step& before = (*steps)[j];
          if (before.op != Op::Stage || !before.fills || before.folder != step.folder) break;
          reserved[j] = true;
        }
      }
    }
    std::unordered_map<std::string, std::vector<const Step*>> filled;
    if (!staged_folders.empty()) {
      // Steps come in runs in one folder: its working folder is looked up once a run.
      // The nearest working folder holds the entry a copy made; the old content's listing
      // belongs to the outermost one, the folder swapped.
      using Found = std::unordered_map<std::string, std::size_t>::value_type;
      const std::string* last = nullptr;
      const Found* nearest = nullptr;
      const Found* outermost = nullptr;
      for (std::size_t i = 0; i < steps->size(); ++i) {
        const Step& step = (*steps)[i];
        if (step.op != Op::Stage && step.op != Op::Remove) continue;
        if (last == nullptr || *last != step.folder) {
          last = &step.folder;
          nearest = outermost = nullptr;
          for (fs::path at = fs::path(step.folder).lexically_normal(); at.has_relative_path(); at = at.parent_path()) {
            auto container = staged_folders.find(at.native());
            if (container == staged_folders.end()) continue;
            if (nearest == nullptr) nearest = &*container;
            outermost = &*container;
          }
        }
        if (nearest == nullptr) continue;
        container_of[i] = &(*steps)[nearest->second];
        filled[nearest->first];
        if (step.op == Op::Remove) filled[outermost->first].push_back(&step);
      }
    }
    if (!filled.empty()) {
      for (std::size_t i = 0; i < steps->size(); ++i) {
        const Step& step = (*steps)[i];
        const bool fresh = step.op == Op::Exchange || step.op == Op::Swap;
        if (step.op != Op::Stage && !fresh) continue;
        auto inside = filled.find(path_of(step.folder, fresh ? step.other : step.name));
        if (inside == filled.end()) continue;
        filled_inside[i] = true;
        if (step.op == Op::Swap && !inside->second.empty()) copied_from.emplace(i, inside->second);
      }
    }
  }
  auto settling_of = [&](std::size_t i, detail::SettlingSteps& settling) {
    auto copied = copied_from.find(i);
    return detail::StepSettling{(*steps)[i], placement_of[i], whole[i], state_dir, folders, settling, container_of[i],
                                filled_inside[i], copied == copied_from.end() ? nullptr : &copied->second};
  };
  // Steps the settling takes itself (an undo's copies back across disks) go on the record.
  detail::SettlingSteps settling(path, *steps);
  if (committed) {
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const Step& step = (*steps)[i];
      // The process that moved the files removed each source a copy left, or failed.
      if (own && step.op == Op::Move) continue;
      const detail::StepKind& kind = detail::step_kind(step.op);
      if (kind.finish == nullptr || lost[i]) continue;
      // The old content's entries inside a working folder go with their swap.
      if (step.op == Op::Remove && container_of[i] != nullptr) continue;
      // A staged name whose identity was never written holds nothing the change made: past
      // its commit point every entry it made is on the record.
      if (step.op == Op::Stage && step.fills && step.ino == 0 && placement_of[i] == nullptr) continue;
      // A staged name renamed into place is free as a rule: one listing of its folder
      // tells so for all of them.
      if (step.op == Op::Stage && placement_of[i] != nullptr) {
        const auto* names = folders.listing(step);
        if (names != nullptr && !names->contains(step.name)) continue;
      }
      note(kind.finish(settling_of(i, settling)));
      folders.settled(step);
    }
  } else {
    // The last step first; a name another took meanwhile is no longer the change's own.
    for (std::size_t i = steps->size(); i-- > 0;) {
      const Step& step = (*steps)[i];
      if (step.op == Op::NotMade || lost[i] || moved_copy[i]) continue;
      // A name kept for an undo's copy back that no copy used is not the change's.
      if (reserved[i] && step.ino == 0 && placement_of[i] == nullptr) continue;
      note(detail::step_kind(step.op).undo(settling_of(i, settling)));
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
    if (!committed) {
      // Where nothing can change (a read-only client), there is nothing to take over.
      if (!taken_out || leftover || first.error().sys_errno() == EROFS) return first;
      return hand_over(*folder, file, *text, *parsed, state_dir, taken_out);
    }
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
  // In the folder held, never through a link swapped in for it since.
  if (::unlinkat(folder->fd(), std::string(file).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(io_error_at(errno, path));
  }
  return {};
}

// Each kept record whose name begins with `stem`, tried again, finished when `committed`
// (a leftover) and undone otherwise (one an uninstall took over); again while one goes and
// others stay (an uninstall's waits for the others). Kept, it fails nothing: what it cannot
// settle yet waits for a later settling; the last one to go takes the state folder that
// the uninstall cleared.
Status settle_kept(const fs::path& state_dir, const ClientCheck& client, std::string_view stem, bool committed,
                   bool waits) {
  Status refused;
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) return is_missing(folder.error().sys_errno()) ? Status{} : Status(std::unexpected(folder.error()));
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
      auto settled = settle_record_file(state_dir, name, committed, client, false, waits, true);
      if (settled) continue;
      if (error_code(settled.error()) == ErrorCode::InvalidData) {
        if (refused) refused = std::move(settled);
        continue;
      }
      // A kept record fails no command: the next settling tries it again.
      log_warn(log_target::kInstall, settled.error().text());
    }
  }
}

}  // namespace

// Every spelling of a client that shares its state folder shares its records too.
bool same_folder(const fs::path& a, const fs::path& b) { return same_path(a, b); }

Status write_record_text(int fd, std::string_view text, const fs::path& path) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  bool cut = false;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : ENOSPC;
      // What the disk took of it goes again (shortening needs no space): a line written
      // next follows the last whole one, never a cut one.
      if (cut && start >= 0 && ::ftruncate(fd, start) == 0) (void)::lseek(fd, start, SEEK_SET);
      return std::unexpected(io_error_at(e, path));
    }
    cut = true;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status settle_record(const fs::path& state_dir, const ClientCheck& is_client, RecordKind kind, bool own, bool waits,
                     const TakenOut& taken_out) {
  auto [running, done] = record_names(kind);
  // A record refused is aside by then: the others are settled still, the refusal answered once.
  // Leftovers that cannot be listed stop no settling of the record itself: an uninstall
  // answered ok then reads as out at once.
  const std::string_view stem = running.substr(0, running.find('.'));
  auto left = settle_kept(state_dir, is_client, stem, true, waits);
  if (kind == RecordKind::Change) {
    if (auto handed = settle_kept(state_dir, is_client, kHandedOverStem, false, waits); !handed && left) {
      left = std::move(handed);
    }
  }
  auto finished = settle_record_file(state_dir, done, true, is_client, own, waits);
  if (!finished && error_code(finished.error()) != ErrorCode::InvalidData) return finished;
  auto undone = settle_record_file(state_dir, running, false, is_client, own, waits, false, taken_out);
  if (!undone && error_code(undone.error()) != ErrorCode::InvalidData) return undone;
  if (!left) {
    // A change settling its own record has taken it back or finished it: the leftovers of
    // earlier ones wait for the next settling and fail no answer of this one.
    if (!own) return left;
    log_warn(log_target::kInstall, fmt::format("settling {}: {}", display_path(state_dir), left.error().text()));
  }
  return finished ? undone : finished;
}

Result<bool> holds_record(const fs::path& state_dir) {
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) return is_missing(folder.error().sys_errno()) ? Result<bool>(false) : std::unexpected(folder.error());
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  return std::any_of(names->begin(), names->end(), [](const std::string& name) { return is_record_name(name); });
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
      if (same_folder(step.within, state_dir) || step.op == Op::Move || detail::step_kind(step.op).finish == nullptr) continue;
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

Status settle_work_record(const fs::path& state_dir, const fs::path& client_folder, RecordKind kind,
                          const TakenOut& taken_out) {
  return settle_record(state_dir, [&](const fs::path& root) { return same_folder(root, client_folder); }, kind, false,
                       false, taken_out);
}

}  // namespace velkaro::recovery

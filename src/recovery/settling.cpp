#include "recovery/settling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "fsx/capped_read.h"
#include "log/log.h"
#include "recovery/record_file.h"
#include "recovery/record_lines.h"
#include "recovery/state_folder_removal.h"
#include "recovery/step_folders.h"
#include "recovery/steps.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::clear_state_folder;
using detail::cut_at;
using detail::damaged;
using detail::drop_state_folder;
using detail::hand_over;
using detail::holds_only_record;
using detail::is_missing;
using detail::keep_leftover;
using detail::kWorkRecordReadLimit;
using detail::Op;
using detail::refuse;
using detail::Step;
using detail::StepFolders;

namespace {

struct NameInFolderHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& entry) const noexcept {
    return std::hash<std::string_view>{}(entry.second) * 31 ^ std::hash<std::string_view>{}(entry.first);
  }
};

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

}  // namespace

Status settle_record_file(const fs::path& state_dir, std::string_view file, bool committed, const ClientCheck& client,
                          bool own, bool waits, bool leftover, const TakenOut& taken_out) {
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
  // Each staged name with the make step that renames it into place: the first one after
  // it in the record (a name freed by its rename can be staged again later).
  std::vector<const Step*> made_by(steps->size(), nullptr);
  // The placed folders that were built whole under a staged name with its identity.
  std::vector<bool> whole(steps->size(), false);
  // The steps of names another took first, so that nothing of them was made.
  std::vector<bool> lost(steps->size(), false);
  // The make steps of the copies that moves made.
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
      made_by[found->second] = &step;
      staged.erase(found);
    }
    // A file moved by a copy: the copy's make step in the target folder.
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
        made_by[i] = found->second;
        // The move's undo takes the copy back (its source may be gone): the copy's own
        // make step is not undone on its own.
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
        if (made_by[i] == nullptr) made_by[i] = &step;
        identity[key] = made_by[i];
      } else if (made_by[i] == nullptr) {
        auto found = identity.find(key);
        if (found != identity.end()) made_by[i] = found->second;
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
    return detail::StepSettling{(*steps)[i], made_by[i], whole[i], state_dir, folders, settling, container_of[i],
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
      if (step.op == Op::Stage && step.fills && step.ino == 0 && made_by[i] == nullptr) continue;
      // A staged name renamed into place is free as a rule: one listing of its folder
      // tells so for all of them.
      if (step.op == Op::Stage && made_by[i] != nullptr) {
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
      if (reserved[i] && step.ino == 0 && made_by[i] == nullptr) continue;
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

}  // namespace velkaro::recovery

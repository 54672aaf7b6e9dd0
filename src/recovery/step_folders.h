// The folders a record's steps name, opened for settling. Private to recovery/.
#pragma once

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <unordered_set>

#include "error/app_error.h"
#include "fsx/paths.h"
#include "fsx/pinned_folder.h"
#include "recovery/record_lines.h"

namespace velkaro::recovery::detail {

// A name that cannot exist (too long for the folder) is as missing as one that does not.
inline bool is_missing(int e) { return fsx::is_missing(e) || e == ENAMETOOLONG; }

// The step's folder where it still lies inside its root; none when it is gone (nothing
// of the step is left there to settle).
Result<std::optional<fsx::PinnedFolder>> open_step_folder(const std::filesystem::path& folder,
                                                          const std::filesystem::path& within);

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
    std::string text = std::filesystem::path(path).lexically_normal().native();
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

}  // namespace velkaro::recovery::detail

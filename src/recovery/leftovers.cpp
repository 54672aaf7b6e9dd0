/*
 * Parses the leftover records of the state folder and lists the entries of their steps that still
 * exist on disk. A record that cannot be read or parsed is skipped; only failing to open or list
 * the state folder is an error, and a missing one gives an empty list.
 */
#include "recovery/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "fsx/pinned_folder.h"
#include "recovery/record_file.h"
#include "recovery/record_lines.h"
#include "recovery/settling.h"
#include "recovery/step_folders.h"
#include "recovery/steps.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::is_missing;
using detail::kWorkRecordReadLimit;
using detail::Op;
using detail::Step;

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
      // Steps inside the state folder, moves, and kinds with nothing to do at finishing leave no
      // entry to list.
      if (same_folder(step.within, state_dir) || step.op == Op::Move || detail::step_kind(step.op).finish == nullptr) continue;
      // For these steps the entry left over is looked for under the other name, for the rest under
      // the step's own.
      const bool renamed = step.op == Op::Aside || step.op == Op::Exchange || step.op == Op::Swap;
      fs::path path = fs::path(step.folder) / (renamed ? step.other : step.name);
      struct stat st {};
      // A link is judged itself, so one that leads nowhere is still listed.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // What took the name since is not the change's.
      if ((step.op == Op::Aside || step.op == Op::Remove) && step.ino != 0 && st.st_ino != step.ino) continue;
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace velkaro::recovery

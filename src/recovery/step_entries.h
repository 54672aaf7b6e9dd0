// An entry under a name a step records: whether it is the one the step recorded, and
// its removal only while it is the change's. Private to recovery/.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/record_lines.h"

namespace velkaro::recovery::detail {

// The entry goes; one whose name cannot exist was never made.
Status remove_named(const fsx::PinnedFolder& at, const std::string& name);

// What stands under a name, a link not followed.
struct Stat {
  bool exists = false;
  bool folder = false;
  ino_t ino = 0;
  dev_t dev = 0;
};

Result<Stat> stat_at(const fsx::PinnedFolder& folder, const std::string& name);

// The entry under the name is the one the step recorded: its inode, and its stamp where
// the record has one (a staging's filled field holds the birth time alone: the file was
// written after it). A step recorded without either takes what it finds.
Result<bool> is_recorded_entry(const fsx::PinnedFolder& folder, const std::string& name, const Step& step);

// Logs that settling leaves the entry where it stands, and why.
void keeps(const fsx::PinnedFolder& at, const std::string& name, std::string_view why);

// A working entry goes only while it is the one the change made: `made` is the step
// that holds its identity (its staging, or the make step that renames it into place).
// Without one (killed before the identity could be written, or a record of an older
// build) a folder goes only while empty, as the change made it, and a file by its name.
Status remove_working(const fsx::PinnedFolder& at, const std::string& name, const Step* made);

// A working folder the change filled entry by entry, each on the record: those entries
// went with their own steps, so it goes only once nothing else is in it (but the atomic
// writer's own temporary files, left by a kill in its writes there); what another put in
// it stays, with the folder. `made`: the step with the folder's identity.
Status remove_filled(const fsx::PinnedFolder& at, const std::string& name, const Step* made);

}  // namespace velkaro::recovery::detail

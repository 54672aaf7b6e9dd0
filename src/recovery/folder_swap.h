// Several files of one folder that change together, seen all old or all new: the folder
// replaced by a changed copy of itself, on the change's work record.
#pragma once

#include <functional>
#include <string>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/work_record.h"

namespace velkaro::recovery {

// The folder `name` of `parent` replaced by a copy of its own content that `change` then
// changes (a missing folder starts empty). The copy is swapped in with one exchange
// where the file system can, and that swap is the commit point: once made it stands,
// and a kill before it leaves the folder as it was. The copy and the old content take
// names that nothing holds, so no one's entry beside the folder is touched. The record
// is finished here; an error takes the copy back.
Status replace_folder_changed(const fsx::PinnedFolder& parent, const std::string& name,
                              const std::function<Status(const fsx::PinnedFolder& fresh)>& change, WorkRecord& record);

// The folder `name` of `parent` replaced by a fresh folder that `fill` fills, as one step
// of a change that goes on: swapped in the same way, but the record's undo swaps it back,
// and the record is neither finished nor undone here.
Status swap_in_folder(const fsx::PinnedFolder& parent, const std::string& name,
                      const std::function<Status(const fsx::PinnedFolder& fresh)>& fill, WorkRecord& record);

}  // namespace velkaro::recovery

// Settling a work record: the undo of a change that did not reach its commit point, the
// finish of one that did. Private to recovery/; the rest of the program calls
// settle_work_record (work_record.h).
#pragma once

#include <filesystem>
#include <string_view>

#include "error/app_error.h"
#include "recovery/work_record.h"

namespace velkaro::recovery {

// The done record, then the open one, of the state folder; `own` for the process that
// wrote it settling its own change (nothing to report then: nothing was interrupted).
// With `waits`, a record whose client folder is another one now waits for its own (the
// caller knows no client); without, it is refused (the caller's client is that folder).
Status settle_record(const std::filesystem::path& state_dir, const ClientCheck& is_client, RecordKind kind, bool own,
                     bool waits = false, const TakenOut& taken_out = {});

// The same folder by path_key (clients/path_key.h), as the state folder is chosen.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velkaro::recovery

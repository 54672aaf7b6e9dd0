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

// The one record under that name: finished when `committed`, undone otherwise; a
// `leftover` is a finished record kept for the steps it could not finish, or one taken
// over by an uninstall, undone. With `waits`, a record made in a client folder that is
// another one now waits as one whose folder is away; without, it is refused. With
// `taken_out`, an open record whose undo fails is taken over (hand_over).
Status settle_record_file(const std::filesystem::path& state_dir, std::string_view file, bool committed,
                          const ClientCheck& client, bool own, bool waits, bool leftover = false,
                          const TakenOut& taken_out = {});

// The same folder by path_key (clients/path_key.h), as the state folder is chosen.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velkaro::recovery

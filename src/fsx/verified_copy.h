// Staged copies: each copy is made under a working name of the caller's and checked
// (against an expected digest, or against its source) before it is handed to the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Copies each named regular file of `from` (a link there is refused) to the staged name
// at the same place in `staged`, in `into`, and checks it against its source; nothing is
// renamed into place, that is the caller's. The staged names are the caller's own, free
// working names, recorded already, each created exclusively: a name someone took since
// is handed to `lost` and the copy made under the next free name, which `note` records
// first (make_working_entry); `staged` ends with the names used. `made` is handed each
// staged name as soon as its file is made, before anything is written into it, so that
// the record holds the entry's identity first; note, lost and made are called one at a
// time. On failure none of the copies is left, and what others hold stays. Copies and
// checks run on a few threads.
Status stage_files_verified_into(const PinnedFolder& from, const std::vector<std::string>& names,
                                 const PinnedFolder& into, std::vector<std::string>& staged, const NameStep& note,
                                 const NameStep& lost, const NameStep& made = {});
// The file at the path (links followed, but for the last name unless `follow`) copied to
// the staged name in the pinned folder (created exclusively: EEXIST where something holds
// it, which stays, and handed to `made` once made, before it is written) and checked
// against the expected digest, else against its source; nothing of the copy is left under
// the staged name on failure.
Status stage_file_verified(const fs::path& source, const PinnedFolder& into, const std::string& staged,
                           std::optional<std::string_view> expected_sha256, const NameStep& made = {},
                           bool follow = true);
// The regular file `name` of a pinned folder (never a link) staged so in another.
Status stage_file_verified(const PinnedFolder& from, const std::string& name, const PinnedFolder& into,
                           const std::string& staged, const NameStep& made = {});

}  // namespace velkaro::fsx

// Moving staged package files into place on the change's work record: the files they
// replace are set aside first, so an undo of the record puts every one back.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "deploy/staging.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/work_record.h"

namespace velkaro {

// Moves a file to a path where nothing is.
using MoveFile = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
// rename(2) that refuses to replace an existing entry.
Status move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the commit may retire files in a folder that is no staged file's own.
using RetireFolderCheck = std::function<bool(const fsx::FolderHandle& folder)>;

// Sets aside (under a free ".vrk-old" name) the existing regular files among the retire
// paths and the targets, then moves the staged files into place; every step is written
// to `record` before it is made. Nothing set aside is removed here: that is the
// record's finish once the change reached its commit point, and a failure is taken back
// by the record's undo, which the caller runs. Its cost grows with the number of paths,
// not their square, and the targets' presence is read from one listing per folder rather
// than a stat per target.
// Every file is named through a handle of its folder, each folder opened once: the
// staged files' own, and for the retire paths their folders, which `may_retire_in`
// (when given) must accept as opened; a retire path in a folder it refuses counts as
// absent. So the checks and the renames that follow them concern the same folders
// whatever is swapped for a link meanwhile. Tests pass their own `move` (called with the
// paths) in place of the renames, to stop the commit at a chosen one.
// The placed targets in staging order.
Result<std::vector<std::filesystem::path>> commit_staged(const std::vector<StagedFile>& staged,
                                                         const std::vector<std::filesystem::path>& retire,
                                                         recovery::WorkRecord& record, const MoveFile& move = {},
                                                         const RetireFolderCheck& may_retire_in = {});

}  // namespace velkaro

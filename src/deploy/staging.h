// Writing package files beside their targets, each checked there before a commit
// (deploy/commit.h) renames it into place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "fsx/fsx.h"
#include "recovery/work_record.h"

namespace velkaro {

struct StagedPackage {
  std::filesystem::path destination;
  std::string file_name;
  // Borrowed from the caller for the length of the staging.
  std::string_view bytes;
  std::string sha256;
  // When set, the destination folder must lie inside this folder, links resolved: a
  // destination swapped for a link elsewhere is refused before anything is written.
  std::filesystem::path within = {};
};

struct StagedFile {
  // The staged file beside the target.
  std::filesystem::path staged;
  std::filesystem::path target;
  // The destination folder as the staging opened it. The read-back, the commit and the
  // discard name the two files through it, so a folder swapped for a link meanwhile
  // cannot lead them anywhere else.
  std::shared_ptr<const fsx::FolderHandle> folder = {};
  // The staged file's identity once written, for the record of its placement.
  std::optional<recovery::Identity> identity = {};
};

// Writes each package beside its target under a staged name that nothing holds
// ("<file>.part", else "<file>-1.part", ...), each name on the record before the file is
// created (exclusively, never through a link), and reads it back against its digest (a
// regular file only, opened without waiting, so nothing put in its place can block it).
// On failure nothing staged is left behind. Each package is hashed once. A large
// staging hashes ahead of its writes and reads back behind them on helper threads; the
// first failing item in item order still decides, and the disk ends as after a plain
// loop (deploy/staging_helpers.h).
Result<std::vector<StagedFile>> stage_packages(const std::vector<StagedPackage>& items, recovery::WorkRecord& record);

// Deletes the staged files that exist; failures are logged, never returned.
void discard_staged(const std::vector<StagedFile>& files);

}  // namespace velkaro

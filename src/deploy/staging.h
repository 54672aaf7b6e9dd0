// Putting package files into a client so that all of them arrive or the client stays
// as it was: staging beside the targets, then a commit that is undone on failure.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ownership.h"
#include "error/app_error.h"
#include "fsx/fsx.h"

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
  // The target with ".part" appended to its name.
  std::filesystem::path staged;
  std::filesystem::path target;
  // The destination folder as the staging opened it. The read-back, the commit and the
  // discard name the two files through it, so a folder swapped for a link meanwhile
  // cannot lead them anywhere else.
  std::shared_ptr<const fsx::FolderHandle> folder = {};
};

// What a commit has done so far, for its undo.
struct RollbackJournal {
  // (path, path + ".vrk-old") in the order of retirement.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> retired;
  std::vector<std::filesystem::path> placed;
};

// Writes each package as <target>.part (an existing one removed first, the new one
// created exclusively, never through a link) and reads it back against its digest (a
// regular file only, opened without waiting, so nothing put in its place can block it).
// On failure nothing staged is left behind. Each package is hashed once. A large
// staging hashes ahead of its writes and reads back behind them on helper threads; the
// first failing item in item order still decides, and the disk ends as after a plain
// loop (deploy/staging_helpers.h).
Result<std::vector<StagedFile>> stage_packages(const std::vector<StagedPackage>& items);

// Deletes the staged files that exist; failures are logged, never returned.
void discard_staged(const std::vector<StagedFile>& files);

// Moves a file to a path where nothing is.
using MoveFile = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
// rename(2) that refuses to replace an existing entry.
Status move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// A folder of packages that a commit may have worked in, and the folder it must lie in.
struct CommitFolder {
  std::filesystem::path folder;
  std::filesystem::path within;
};

// What a commit killed part-way left in the folders of one client (the mods folder, the
// parked folder, an older mods folder of the manifest), for names the matcher owns. A
// retired "<name>.vrk-old" goes when "<name>" holds a file again or when no staged
// "<name>.part" is left in any of them (the commit had placed every package, so only its
// deletions were missing); otherwise it goes back under its name, being the only copy.
// Then the staged files go. Runs before an operation reads the packages or takes a
// snapshot, so those see the packages as they were or as the commit left them. Only
// folders that lie inside their `within`; a missing folder has nothing to clear; a
// folder that cannot be listed fails.
Status clear_interrupted_commit(const std::vector<CommitFolder>& folders, const PackageMatcher& matcher);
// The same for one folder.
Status clear_interrupted_commit(const std::filesystem::path& folder, const std::filesystem::path& within,
                                const PackageMatcher& matcher);
// Whether the commit may retire files in a folder that is no staged file's own.
using RetireFolderCheck = std::function<bool(const fsx::FolderHandle& folder)>;

// Retires the existing regular files among the retire paths and the targets (renamed to
// ".vrk-old"), moves the staged files into place, then deletes the retired files. Its
// cost grows with the number of paths, not their square, and the targets' presence is
// read from one listing per folder rather than a stat per target. A failure undoes
// every step in reverse order and returns its error, or RollbackFailed (with the
// failure's text) when a step of the undo failed too.
// Every file is named through a handle of its folder, each folder opened once: the
// staged files' own, and for the retire paths their folders, which `may_retire_in`
// (when given) must accept as opened; a retire path in a folder it refuses counts as
// absent. So the checks and the renames and removals that follow them concern the same
// folders whatever is swapped for a link meanwhile. Tests pass their own `move`
// (called with the paths) to make an undo step fail, which real files cannot be made
// to do on demand.
// `before_finish` (when given) runs once every staged file is in place, before the
// retired files are deleted: the caller's records of the change are written there, and
// its failure undoes the commit as a failure of the commit's own would.
// With `record`, each file set aside and each package placed where nothing stood is
// written to it before the step is made, and a retired file takes a ".vrk-old" name
// that nothing holds (without, an earlier one of that name is replaced).
using CommitStep = std::function<Status()>;
Result<std::vector<std::filesystem::path>> commit_staged(const std::vector<StagedFile>& staged,
                                                         const std::vector<std::filesystem::path>& retire,
                                                         const MoveFile& move = {},
                                                         const RetireFolderCheck& may_retire_in = {},
                                                         const CommitStep& before_finish = {},
                                                         fsx::WorkRecord* record = nullptr);

}  // namespace velkaro

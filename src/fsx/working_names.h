// The names the manager's own work gives entries on their way in or out, one constant a
// role. None of them is ever taken for the manager's by its name alone: a change writes
// each name it takes to its work record (recovery/work_record.h) before it takes it, and
// settling touches only what a record holds. The two exceptions are the atomic writer's
// temporary file, which start-up removes by its name, and only in the program's own
// folders, and the self-updater's file, whose name tells the process that made it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace velkaro::fsx {

class PinnedFolder;

// A file written or copied beside its target and checked there before it is renamed to
// the target's name: a package from a release, a library, a copy out of a snapshot, a
// migrated package.
inline constexpr std::string_view kStagedSuffix = ".part";
// What a change set aside until it is through: a file it replaces, an entry it removes,
// or a second name (a hard link) of a record file it rewrites. An undo puts it back; the
// finished change removes it.
inline constexpr std::string_view kAsideSuffix = ".vrk-old";
// A folder built beside its target before it is swapped in: a copy of a folder that a
// restore or a profile activation replaces, or a snapshot being taken.
inline constexpr std::string_view kFreshSuffix = ".vrk-new";
// The self-updater's new program, written beside the running one before it is renamed
// over it: `<program>.<pid>-<start>.vrk-new` (then `-1`, ... before the suffix), where the
// id and the start time (clock ticks after boot) name the process that writes it. Once
// that process is gone, a later start or update removes a regular file of that name.
inline constexpr std::string_view kUpdateSuffix = ".vrk-new";
// The end of the atomic writer's temporary files: ".tmp", then six random letters, or 16
// hex digits of the written file's identity, before it.
inline constexpr std::string_view kAtomicTempSuffix = ".vrk-tmp";
// The work record of a change of the client while it runs, and once the change reached
// its commit point.
inline constexpr std::string_view kWorkRecordName = "work.vrk-record";
inline constexpr std::string_view kWorkDoneName = "work.vrk-done";
// The same for a snapshot being taken: a record of its own, so that a change waiting to
// be settled (while the game runs) does not hold a snapshot up.
inline constexpr std::string_view kSnapshotRecordName = "snapshot.vrk-record";
inline constexpr std::string_view kSnapshotDoneName = "snapshot.vrk-done";
// A record that settling could not read (or that names a place it may not touch), kept
// under its own name and this suffix for support instead of being acted on.
inline constexpr std::string_view kDamagedRecordSuffix = ".vrk-damaged";
// The folder of the state root where removed trees go before they are deleted, so that
// no reader meets one half removed; everything in it is the manager's, and start-up
// empties it.
inline constexpr std::string_view kRemovingFolder = "removing";

// A document found unreadable, kept beside it for the user: `<name>.damaged`, then
// `<name>.damaged-1`, ... Unlike the working names above, these are the user's from the
// moment they are made: nothing removes them.
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// The longest name a folder entry may have.
inline constexpr std::size_t kMaxNameBytes = 255;

// The working name for `base` with the suffix: `base` + suffix, else `base` + "-1" +
// suffix, "-2", ..., the first that nothing in the folder holds. A name that would be too
// long for a folder entry keeps the start of `base` (whole UTF-8 characters), "~" and a
// digest of all of `base`, so every working name ends in its suffix and fits.
std::string free_name(const PinnedFolder& folder, const std::string& base, std::string_view suffix);
// free_name for a batch: a name for each base, in order, each free in the folder and none
// the same as another of the batch, so that the batch can be recorded before any is made.
std::vector<std::string> free_names(const PinnedFolder& folder, const std::vector<std::string>& bases,
                                    std::string_view suffix);
// The same for one base in the folder open as `dir_fd`, passing over names `taken` says
// are given already (the caller's batch).
std::string free_name_at(int dir_fd, const std::string& base, std::string_view suffix,
                         const std::function<bool(const std::string&)>& taken = nullptr);
// The name of that form with the counter `n` (0: none), whether or not it is free.
std::string working_name(const std::string& base, std::string_view suffix, unsigned n = 0);

// The name of a document kept aside with the counter `n` (0: none), shortened as
// working_name shortens.
std::string damaged_name(const std::string& name, unsigned n = 0);
// Asks `damaged` whether the file at `path` is unreadable (it reads the file itself); while
// it is, the file is renamed to the first damaged name that nothing holds (never replacing
// an earlier kept copy). A file that took the path between the read and the rename is put
// back and asked about again, so what stays aside is the file found damaged. The name it
// was kept under; none when the file was not damaged (or is not there).
Result<std::optional<std::filesystem::path>> keep_damaged(const std::filesystem::path& path,
                                                          const std::function<Result<bool>()>& damaged);

// How many names a working entry tries when others take them between choice and use.
inline constexpr unsigned kWorkingNameAttempts = 8;

using NameStep = std::function<Status(const std::string& name)>;
// Makes a working entry in the folder open as `dir` (named `folder` in errors) under the
// first name of the form working_name(base, suffix, n) that nothing holds and `held`
// (names the caller has taken already) does not name: `note` records the name, then
// `create` makes the entry exclusively. A name that something took between the two
// (`create` answers EEXIST) is handed to `lost`, never freed, and the next one is tried,
// kWorkingNameAttempts times at most. With `planned`, that name (recorded already) is
// tried first. Returns the name made.
Result<std::string> make_working_entry(int dir, const std::filesystem::path& folder, const std::string& base,
                                       std::string_view suffix, const NameStep& note, const NameStep& create,
                                       const NameStep& lost, const std::function<bool(const std::string&)>& held = {},
                                       const std::string* planned = nullptr);

}  // namespace velkaro::fsx

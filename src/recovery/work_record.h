// The record of a change of a client that takes more than one step, kept in the client
// state folder while the change runs. Each step is written to it before it is made, so
// the record names everything the change may have made or set aside. It is the change's
// one undo: an error in the process settles the record as a kill's next settling does
// (before the next change, and at start-up). Settling undoes the change when the record
// did not reach its commit point and finishes it otherwise, then removes the record. A
// name that no record holds is never touched, whatever it ends in, but for the atomic
// writer's temporary files (fsx/working_names.h).
//
// The record is appended line by line; only a staging's identity field is written again,
// in place, once its entry is made. A line cut short by a failed write was never followed
// by its step, and is passed over. Like every write here it
// guards against kills and errors, not a power cut: nothing is flushed to the disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/app_error.h"
#include "fsx/file_copy.h"
#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"
#include "recovery/identity.h"

namespace velkaro::recovery {

namespace detail {
enum class Op;
}

// An entry that will take a name where nothing stands, with the identity of what takes
// it and, where it is renamed from a staged name of the same folder, that name: settling
// then removes the staged name only while it holds that identity, never what took the
// name after the rename.
struct MadeEntry {
  std::string name;
  Identity identity;
  std::string staged = {};
};

// Which record of a state folder: a change of the client's, or a snapshot's.
enum class RecordKind { Change, Snapshot };

class WorkRecord {
 public:
  // Records nothing, so it cannot undo either: for tests of a step alone.
  WorkRecord() = default;
  // A record in the state folder; steps in folders below `state_dir` are settled inside
  // it, every other step inside `client_folder`. The program makes one only in its one
  // door of a change (state/client_change.h); tests make their own.
  WorkRecord(std::filesystem::path state_dir, std::filesystem::path client_folder, RecordKind kind = RecordKind::Change);
  WorkRecord(WorkRecord&& other) noexcept;
  WorkRecord& operator=(WorkRecord&& other) noexcept;
  WorkRecord(const WorkRecord&) = delete;
  WorkRecord& operator=(const WorkRecord&) = delete;
  // A record still open is left on disk for the next settling, as a kill leaves it.
  ~WorkRecord();

  bool records() const { return !state_dir_.empty(); }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& client_folder() const { return client_folder_; }
  // Whether a record file is there (a step was written and the change not ended).
  bool open() const { return fd_ >= 0; }

  // What a killed change left under this record's names, settled before the change reads
  // what it changes; once: the first step settles it otherwise, and a caller that settled
  // the client itself says so with settled_left.
  Status settle_left();
  void settled_left() { settled_ = true; }
  // The change's steps done by `work`: an error takes every step back (undo) and is the
  // answer; success is the commit point and the finish.
  template <class F>
  auto run(F&& work) -> decltype(work()) {
    auto done = work();
    if (!done) return std::unexpected(undo(std::move(done.error())));
    if (auto finished = finish(); !finished) return std::unexpected(undo(finished.error()));
    return done;
  }

  // Working entries of the change under names chosen free (a staged file, a fresh
  // folder): they go whichever way the change ends.
  Status will_stage(const fsx::PinnedFolder& folder, const std::vector<std::string>& names);
  Status will_stage(const std::filesystem::path& folder, const std::vector<std::string>& names);
  // Working entries whose lines hold a field for the identity of the entry made, which
  // fill_identity writes in place (no space needed) as soon as it is made: settling removes
  // what holds such a name only while it is that entry, and while the field is unfilled
  // only an empty entry (the change's, killed before the field was written). For entries
  // made where the maker can fill the field before it writes anything into them.
  Status will_stage_identified(const std::filesystem::path& folder, const std::vector<std::string>& names);
  // The entry just made (exclusively) under a name staged so, in the folder open as
  // `dir_fd`: its inode and birth time into its line. False when no line of this record
  // waits for it.
  Result<bool> fill_identity(int dir_fd, const std::filesystem::path& folder, const std::string& name);
  // fill_identity as a step for the copies in fsx, which hand it each entry they made in
  // the folder before they write into it.
  fsx::NameStep fill_step(const fsx::PinnedFolder& folder);
  // A name staged before that something else took first (the exclusive create found it
  // taken): settling leaves what holds it.
  Status will_not_make(const std::filesystem::path& folder, const std::string& name);
  // The same for names a failed staging never came to create.
  Status will_not_make(const std::filesystem::path& folder, const std::vector<std::string>& names);
  // The working entry just made under a staged name, by its identity: settling removes
  // what holds the name only while it is that entry.
  Status staged_identity(const fsx::PinnedFolder& folder, const std::string& name);
  // A working entry made by `create` (exclusively) under a free name of the form
  // `base` + suffix, on the record before it is made (`note`, by default a staging); a
  // name taken meanwhile is recorded as not made and the next one tried
  // (fsx::make_working_entry). Returns the name made.
  Result<std::string> stage_entry(const fsx::PinnedFolder& folder, const std::string& base, std::string_view suffix,
                                  const fsx::NameStep& create, const fsx::NameStep& note = {});
  // A copy made by `copy` under a free staged name of the form `base` + kStagedSuffix
  // (stage_entry), its staging's line with an identity field that the `made` step handed
  // to `copy` fills the moment the entry is made, before anything is written into it:
  // settling then removes only that entry, never one that took the name before it.
  using CopyStep = std::function<Status(const std::string& name, const fsx::NameStep& made)>;
  Result<std::string> stage_copy(const fsx::PinnedFolder& folder, const std::string& base, const CopyStep& copy);
  // A fresh folder beside `name` (stage_entry with kFreshSuffix), made empty, with its
  // identity on the record before anything goes in: settling removes it whole only while
  // it is that folder. `note` records the name (a staging by default).
  Result<std::string> make_fresh_folder(const fsx::PinnedFolder& parent, const std::string& name,
                                        const fsx::NameStep& note = {});
  // The entry `from` (a staged one, in the same folder) will be renamed to `name`, where
  // nothing stands: an undo removes what is under the name only while it is that entry.
  Status will_make(const fsx::PinnedFolder& folder, const std::string& from, const std::string& name);
  // Several entries of one folder at once, each renamed into place before the commit
  // point or the change is undone.
  Status will_make(const std::filesystem::path& folder, const std::vector<MadeEntry>& names);
  // Every entry of a tree the change built in `built`, by its identity, as it will stand
  // under the folder `as`, each folder before what is in it: an undo takes out of the
  // folder standing there only these entries, and a folder only once it is empty, so what
  // another wrote into it meanwhile stays.
  Status will_make_tree(const fsx::PinnedFolder& built, const std::filesystem::path& as);
  // Every entry of the tree in `source` by its identity now, each folder before what is in
  // it, as removed once the change is through from where it will stand under `as` (the
  // old content of a folder swapped out under the fresh copy's name): what is there then
  // and not among these, or changed since, is not the change's to remove.
  Status will_remove_tree(const fsx::PinnedFolder& source, const std::filesystem::path& as);
  // The steps of a copy into a working folder (fsx::copy_tree): each entry on the record
  // with its identity field before it is made, filled as soon as it is made, and a name
  // something else holds recorded as not made. Settling then removes only those entries,
  // and the working folder only once nothing else is in it.
  fsx::EntrySteps entry_steps();
  // A file of the state folder (the manager's own) that the atomic writer will make
  // where none is: an undo removes it.
  Status will_make_new(const fsx::PinnedFolder& state_folder, const std::string& name);
  // A folder made where nothing stands, through a fresh folder renamed into place: the
  // folder `name` of `parent` once that is done. An entry another took the name with
  // meanwhile is used as it is and never taken for the change's.
  Result<fsx::PinnedFolder> make_folder(const fsx::PinnedFolder& parent, const std::string& name);
  // What the name holds now will be kept under `aside` (renamed, linked or swapped
  // there): an undo puts it back, a finished change removes it.
  Status will_set_aside(const fsx::PinnedFolder& folder, const std::string& name, const std::string& aside);
  // The same in a folder held by the descriptor `fd`, recorded under `folder`.
  Status will_set_aside(const std::filesystem::path& folder, int fd, const std::string& name, const std::string& aside);
  // The entry goes: set aside under a free name now, removed once the change is through;
  // an undo puts it back. False when nothing has the name.
  Result<bool> set_aside(const fsx::PinnedFolder& folder, const std::string& name);
  // The same for several entries of one folder, written to the record at once; names
  // that nothing has are passed over. With `unchangeable`, so is an entry that may not be
  // changed (EPERM, EACCES): left where it stands, its error added there.
  Status set_aside(const fsx::PinnedFolder& folder, const std::vector<std::string>& names,
                   std::vector<AppError>* unchangeable = nullptr);
  // The folder `name` will be replaced by a copy made under `fresh` (recorded before the
  // copy is made, in place of staging it), by one exchange or two renames. An undo takes
  // the exchange back; a finished change removes what is under the fresh name.
  Status will_exchange(const fsx::PinnedFolder& folder, const std::string& name, const std::string& fresh);
  // The same for an exchange that counts as done once made: settling keeps the new
  // content under the name either way, and removes what is under the fresh name.
  Status will_swap_in(const fsx::PinnedFolder& folder, const std::string& name, const std::string& fresh);
  // The files will move from one folder to the other under their names (a rename, or a
  // checked copy across disks before the source goes): an undo moves back what arrived,
  // a finished change removes a source a copy left behind.
  Status will_move(const std::filesystem::path& from, const std::vector<std::string>& names,
                   const std::filesystem::path& to);
  // The entries will be removed once the record reached its commit point (a removal
  // cannot be undone). Each is recorded by its identity: an entry that took the name
  // since, or a file written since, stays; so does every entry of a folder that leads
  // elsewhere now. A missing entry is left off.
  Status will_remove(const fsx::PinnedFolder& folder, const std::vector<std::string>& names);
  // The file as it is now keeps a second name in its folder until the change is through
  // (every write of the files kept so replaces them by a rename, so the second name holds
  // the old content, and putting it back takes no space); a missing file is recorded as
  // written new.
  Status keep_file(const fsx::PinnedFolder& folder, const std::string& name);

  // The state folder itself goes once the change is through, the record with it (the
  // uninstall's last step).
  Status will_drop_state_folder();

  // The change is through: what it set aside or staged goes, then the record. Nothing
  // after the commit point fails a change: what cannot go now is logged and left on
  // record for the next settling. An error only when the commit point itself could not
  // be recorded, and then nothing is finished (the change can still be undone).
  Status finish();
  // The change failed before its commit point: every step is taken back from the record,
  // as the next settling would after a kill; RollbackFailed (with the cause's text) when
  // a step could not be taken back, the record then kept for the next settling. Returns
  // the error to answer.
  AppError undo(AppError cause);

 private:
  // The commit point: from here on settling finishes the change.
  Status commit();
  // `at`, when given, gets the record offset at which `lines` begin.
  Status append(std::string_view lines, off_t* at = nullptr);
  // The key of a name of a folder among the identity fields waiting to be filled.
  std::string fill_key(const std::filesystem::path& folder, const std::string& name) const;
  // A line of the step for each name of the folder, in one write.
  Status append_names(detail::Op op, const std::filesystem::path& folder, const std::vector<std::string>& names);
  // A line of the step for each entry of the tree, by its identity, named under `as`.
  Status note_tree(detail::Op op, const fsx::PinnedFolder& built, const std::filesystem::path& as);
  std::string line(detail::Op op, const std::filesystem::path& folder, const std::string& name,
                   const std::string& other = {}, ino_t ino = 0, const std::string& stamp = {}) const;
  std::filesystem::path within(const std::filesystem::path& folder) const;
  // The last folder a line named, made absolute, and its root: a change writes many lines
  // for one folder.
  mutable std::filesystem::path line_folder_;
  mutable std::filesystem::path line_path_;
  mutable std::filesystem::path line_within_;
  Status settle_own();

  std::filesystem::path state_dir_;
  std::filesystem::path client_folder_;
  RecordKind kind_ = RecordKind::Change;
  int fd_ = -1;
  bool committed_ = false;
  // Nothing a killed change left is under the record's names.
  bool settled_ = false;
  // The offsets of the identity fields not filled yet, by fill_key.
  std::unordered_map<std::string, off_t> fills_;
};

// Finishes (a record renamed at its commit point) or undoes the work of the record in
// the state folder, then removes it. A state folder without a record has nothing to
// settle; a record that cannot be read whole fails (InvalidData) and is kept, so that
// nothing is guessed. Every step must lie in the state folder or in the client folder it
// belongs to; a record naming any other place fails (InvalidData) and is kept.
// What of a client an uninstall takes out, told by the entry's path: with it, an open record
// whose undo a lasting fault stops (an entry that cannot be changed) fails nothing. The
// uninstall takes it over: what it set aside of the client's other entries stays on a
// record of its own, undone by every later settling, failing none, while the rest (the
// mod pack's entries set aside, what it staged, its state files) is finished as a
// leftover, so that nothing of the mod pack comes back once the fault is gone.
using TakenOut = std::function<bool(const std::filesystem::path& entry)>;

Status settle_work_record(const std::filesystem::path& state_dir, const std::filesystem::path& client_folder,
                          RecordKind kind = RecordKind::Change, const TakenOut& taken_out = {});
// The same where the client folder is not known yet: `is_client` tells whether a folder
// that a step names as its client is this state folder's client.
using ClientCheck = std::function<bool(const std::filesystem::path& folder)>;
Status settle_work_record(const std::filesystem::path& state_dir, const ClientCheck& is_client,
                          RecordKind kind = RecordKind::Change);
// Whether the state folder holds a record that waits to be settled: a change's or a
// snapshot's, open or done, or one kept for what it could not settle yet.
Result<bool> holds_record(const std::filesystem::path& state_dir);
// The names of the record of that kind: while its change runs, and once it is done.
std::pair<std::string_view, std::string_view> record_names(RecordKind kind);

}  // namespace velkaro::recovery

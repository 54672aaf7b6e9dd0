// The record of a change of a client that takes more than one step, kept in the client
// state folder while the change runs. Each step is written to it before it is made, so
// after a kill the record names everything the change may have made or set aside; the
// settling (before the next change, and at start-up) finishes the change when the record
// reached its commit point and undoes it otherwise, then removes the record. A name that
// no record holds is never touched, whatever it ends in.
//
// The record is appended line by line and never rewritten; a line cut short by a failed
// write was never followed by its step, and is passed over. Like every write here it
// guards against kills and errors, not a power cut: nothing is flushed to the disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {

inline constexpr std::string_view kWorkRecordName = "work.vrk-record";
// The record once its change reached the commit point: a rename, which a full disk
// still allows.
inline constexpr std::string_view kWorkDoneName = "work.vrk-done";

// The first name of `base` + `suffix`, `base` + `suffix` + "-1", ... that nothing in the
// folder holds: the change's own working name, never someone's entry.
std::string free_name(const PinnedFolder& folder, const std::string& base, std::string_view suffix);

class WorkRecord {
 public:
  // Records nothing: a change that needs no record (tests of its steps alone).
  WorkRecord() = default;
  // A record in the state folder; steps in folders below `state_dir` are settled inside
  // it, every other step inside `client_folder`.
  WorkRecord(std::filesystem::path state_dir, std::filesystem::path client_folder);
  WorkRecord(WorkRecord&& other) noexcept;
  WorkRecord& operator=(WorkRecord&& other) noexcept;
  WorkRecord(const WorkRecord&) = delete;
  WorkRecord& operator=(const WorkRecord&) = delete;
  ~WorkRecord();

  bool records() const { return !state_dir_.empty(); }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  // Whether a record file is there (a step was written and it was not closed).
  bool open() const { return fd_ >= 0; }

  // The entry will be made where nothing stands: an undo removes it.
  Status will_make(const PinnedFolder& folder, const std::string& name);
  // Several entries of one folder (given by its path) at once.
  Status will_make(const std::filesystem::path& folder, const std::vector<std::string>& names);
  // A working copy (staged file, fresh folder) that goes whichever way the change ends.
  // A name that holds a folder now is left off: not the change's own.
  Status will_stage(const PinnedFolder& folder, const std::vector<std::string>& names);
  Status will_stage(const std::filesystem::path& folder, const std::vector<std::string>& names);
  // What the name holds now will be kept under `aside` (renamed, linked or swapped
  // there): an undo puts it back, a finished change removes it.
  Status will_set_aside(const PinnedFolder& folder, const std::string& name, const std::string& aside);
  // The same in a folder held by the descriptor `fd`, recorded under `folder`.
  Status will_set_aside(const std::filesystem::path& folder, int fd, const std::string& name, const std::string& aside);
  // The folder `name` will be replaced by a copy made under `fresh` (recorded before the
  // copy is made, in place of staging it), by one exchange or two renames. An undo takes
  // the exchange back; a finished change removes what is under the fresh name.
  Status will_exchange(const PinnedFolder& folder, const std::string& name, const std::string& fresh);
  // The same for an exchange that counts as done once made: settling keeps the new
  // content under the name either way, and removes what is under the fresh name.
  Status will_swap_in(const PinnedFolder& folder, const std::string& name, const std::string& fresh);
  // The files will move from one folder to the other under their names (a rename, or a
  // checked copy across disks before the source goes): an undo moves back what arrived,
  // a finished change removes a source a copy left behind.
  Status will_move(const std::filesystem::path& from, const std::vector<std::string>& names,
                   const std::filesystem::path& to);
  // The entries will be removed: settling after a kill removes what is left of them,
  // and only under a record that reached its commit point (a removal cannot be undone).
  // Each is recorded by its inode, birth time and (a file) last write: an entry that took
  // the name since, or a file written since, stays; so does every entry of a folder that
  // leads elsewhere now. A missing entry is left off.
  Status will_remove(const PinnedFolder& folder, const std::vector<std::string>& names);
  // A name recorded for making turned out to be taken by someone else: not the change's.
  Status not_made(const PinnedFolder& folder, const std::string& name);
  // The file as it is now keeps a second name in its folder until the change is through
  // (every write of the files kept so replaces them by a rename, so the second name holds
  // the old content, and putting it back takes no space); a missing file is recorded as
  // made.
  Status keep_file(const PinnedFolder& folder, const std::string& name);
  // The commit point: from here on settling finishes the change.
  Status commit();
  // The change is through (finished or undone in the process): the record goes.
  Status close();
  // Settles the record as a settling after a kill does: undone (before the commit point)
  // or finished, then removed; an error keeps it for the next settling.
  Status settle();
  // The commit point, then settle(): what the change set aside or staged goes.
  Status finish();

 private:
  Status append(std::string_view lines);
  std::string line(std::string_view op, const std::filesystem::path& folder, const std::string& name,
                   const std::string& other = {}, ino_t ino = 0) const;
  std::filesystem::path within(const std::filesystem::path& folder) const;

  std::filesystem::path state_dir_;
  std::filesystem::path client_folder_;
  int fd_ = -1;
  bool committed_ = false;
};

// Finishes (a record renamed at its commit point) or undoes the work of the record in
// the state folder, then removes it. A state folder without a record has nothing to settle; a record that cannot be read
// whole fails (InvalidData) and is kept, so that nothing is guessed.
// Every step must lie in the state folder or in the client folder it belongs to; a record
// naming any other place fails (InvalidData) and is kept.
Status settle_work_record(const std::filesystem::path& state_dir, const std::filesystem::path& client_folder);
// The same where the client folder is not known yet: `is_client` tells whether a folder
// that a step names as its client is this state folder's client.
using ClientCheck = std::function<bool(const std::filesystem::path& folder)>;
Status settle_work_record(const std::filesystem::path& state_dir, const ClientCheck& is_client);

}  // namespace velkaro::fsx

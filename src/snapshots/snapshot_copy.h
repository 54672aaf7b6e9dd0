// Copies into and out of snapshots that never follow a link out of the client.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "fsx/fsx.h"

namespace velkaro {

// The nearest existing folder on the way to the path, links resolved, lies inside the
// real folder: what is created or replaced at the path stays inside it.
bool lands_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies one entry to the name in the snapshot's folder without following it: a link is
// copied as a link, a folder with its tree (links below skipped), a file as a file. A
// link already at the target is replaced, never written through. InvalidPath "refusing
// to copy {}" for a source whose folder does not resolve inside the client folder, also
// when a link is swapped in on the way while it is copied.
Status copy_entry_unfollowed(const std::filesystem::path& source, const fsx::PinnedFolder& into,
                             const std::string& name, const std::filesystem::path& client_folder);

// What a restore changed in the client, in the order it did it, so that a restore that
// fails can leave the client as it found it. With a state folder each step is also
// written to the client's work record before it is made, so that a kill is settled the
// same way.
class RestoreJournal {
 public:
  using Folder = std::shared_ptr<const fsx::PinnedFolder>;

  RestoreJournal() = default;
  RestoreJournal(const std::filesystem::path& state_dir, const std::filesystem::path& client_folder)
      : record_(state_dir, client_folder) {}
  // The record the steps go to before they are made.
  fsx::WorkRecord& record() { return record_; }

  // The name holds something new where there was nothing: undone by removing it.
  void created(Folder folder, std::string name);
  // What the name held is kept under `aside` in the same folder (a file, or a whole folder
  // when `tree`): undone by putting it back over whatever the name holds then; once the
  // restore is through, the entry set aside goes.
  void set_aside(Folder folder, std::string name, std::string aside, bool tree);
  // This restore put something under the name already.
  bool placed(const fsx::PinnedFolder& folder, const std::string& name) const;

  // Takes every step back, the last first. Each is tried; the first failure is returned
  // (the record is then kept for the next settling).
  Status undo();
  // The commit point, then what was set aside goes (what cannot go now stays on record
  // for the next settling). When the commit point cannot be recorded nothing goes and
  // the error is returned: the steps can still be undone.
  Status finish();

 private:
  struct Step {
    Folder folder;
    std::string name;
    std::string aside;  // empty for a created entry
    bool tree = false;
  };
  Status undo_steps();

  std::vector<Step> steps_;
  fsx::WorkRecord record_;
};

// The folder, with the missing folders from `root` on made through their parents'
// handles and each recorded as created; refused (InvalidPath) where PinnedFolder::open
// refuses it.
Result<RestoreJournal::Folder> make_folder_recorded(const std::filesystem::path& path,
                                                    const std::filesystem::path& root, RestoreJournal& journal);

// The suffix of the name a file is copied to before it is renamed into place.
inline constexpr std::string_view kCopySuffix = ".vrk-tmp";

// Puts back, file by file, what the target folder lacks of the source folder: an entry
// that is missing comes back whole (a folder with its tree), a folder that is there gets
// its missing entries the same way, and whatever else holds a name stays as it is.
// Every file is copied under "<name>.vrk-tmp" (or the first such name that is free) and
// renamed into place, so no kill leaves part of one under its name. FIFOs, sockets and devices are passed over, and so are
// links below the top level. The target folder is made when there is something to copy;
// it and every folder on its way must resolve inside the client folder (InvalidPath
// "refusing to use {}" otherwise). Whatever it makes is recorded in the journal.
Status copy_missing_entries(const fsx::PinnedFolder& source, const std::filesystem::path& target,
                            const std::filesystem::path& client_folder, RestoreJournal& journal);

// The same for the named files and links of the source alone, looked up by name: no
// folder is listed.
Status copy_missing_files(const fsx::PinnedFolder& source, const std::vector<std::string>& names,
                          const std::filesystem::path& target, const std::filesystem::path& client_folder,
                          RestoreJournal& journal);

}  // namespace velkaro

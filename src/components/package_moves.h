// The moves of one toggle between the mods folder and the parked folder, each folder held
// by its handle (the client's side inside the client), so a folder swapped for a link
// meanwhile leads no move anywhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/manifest.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/work_record.h"

namespace velkaro {

// One side of the moves, pinned when first needed: the mods folder inside the client, the
// parked folder inside the client state folder.
class MoveFolder {
 public:
  MoveFolder(std::filesystem::path path, std::filesystem::path root) : path_(std::move(path)), root_(std::move(root)) {}
  // The folder to move from, or (made when missing) to move into; InvalidPath "refusing to
  // move {}" (the package of that name in it) when it lies elsewhere.
  Result<const fsx::PinnedFolder*> get(bool make, std::string_view package);
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path root_;
  std::optional<fsx::PinnedFolder> pinned_;
  bool made_ = false;
};

// Moves the files of components from one folder into the other under their names, each
// on the record (WorkRecord::will_move) before the first goes: a rename, or across disks
// a checked copy under a staged name before the source goes. A failure is taken back by
// the record's undo, which the caller runs.
class PackageMover {
 public:
  PackageMover(MoveFolder& from, MoveFolder& into, recovery::WorkRecord& record)
      : from_(from), into_(into), record_(record) {}

  // Every file of the component, keeping the two name lists up to date.
  Status move(const std::string& id, PackageNames& from, PackageNames& to);

 private:
  Status copy_across(const fsx::PinnedFolder& src, const fsx::PinnedFolder& dst, const std::string& name);

  MoveFolder& from_;
  MoveFolder& into_;
  recovery::WorkRecord& record_;
};

}  // namespace velkaro

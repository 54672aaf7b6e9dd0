// Steps that several changes of a client share, each written to the change's work record
// before it is made, so that the record's undo takes it back and its finish ends it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "deploy/staging.h"
#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/work_record.h"

namespace velkaro {

// A file copied into a folder under a name of its own.
struct CopyItem {
  std::filesystem::path source;
  std::string name;
  // Checked against this digest, else against the source byte for byte.
  std::optional<std::string> sha256 = std::nullopt;
  // False where the source's last name must be a file, never a link swapped in for it.
  bool follow = true;
};

// Each copy staged in the held folder under a staged name nothing holds (on the record
// first) and checked there, ready for commit_staged. On failure no staged copy is left.
Result<std::vector<StagedFile>> stage_copies(const std::vector<CopyItem>& copies, const fsx::PinnedFolder& into,
                                             recovery::WorkRecord& record);

// The entries go with the change: each set aside in its folder under a free name now,
// put back by an undo, removed once the change is through. Each folder must lie inside
// the client (InvalidPath "refusing to delete {}" otherwise, links resolved and the
// folder then held); a missing entry counts as removed.
Status set_aside_entries(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& client_folder,
                         recovery::WorkRecord& record);

// A file of the client state folder that the change writes (a licence notice), by its
// path inside that folder.
struct StateFile {
  std::filesystem::path relative;
  std::string bytes;
};
// Writes them through held folders, the missing folders on their way made, each file as
// it was kept by a second name until the change is through.
Status write_state_files(const std::filesystem::path& state_dir, const std::vector<StateFile>& files,
                         recovery::WorkRecord& record);

// manifest.ini, and client.ini when a client is given, written once each keeps a second
// name on the record: an undo renames the old ones back, which a full disk still allows.
Status write_client_records(const std::filesystem::path& state_dir, const InstallManifest& manifest,
                            const GameClient* client, recovery::WorkRecord& record);

}  // namespace velkaro

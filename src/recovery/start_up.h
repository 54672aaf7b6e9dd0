// What killed processes left in the manager's data roots, cleared when the manager
// starts, and the claim each running manager holds on those roots, so that only a
// manager that is alone on a root touches what may be another's work in flight.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "platform/folder_lock.h"
#include "platform/folders.h"

namespace velkaro {

// A shared lock (flock) on one data root, held for the life of the manager. A process
// clears a root only when it gets the lock exclusively, so never the temporary file of
// a write that another running manager has in flight.
using RootClaim = FolderLock;

struct RootClaims {
  std::vector<RootClaim> claims;
  // What the start-up removed.
  std::size_t removed = 0;
};

// Claims each absolute data root that exists (one claim when both are the same folder)
// and clears each root that no other running manager holds (recover_data_root).
RootClaims claim_data_roots(const DataRoots& roots);

// What killed processes left in one data root: each client state folder
// ("clients/<key>") whose lock it takes has its work record settled
// (recovery/work_record.h), and is passed over when that fails; the roaming copies that a
// killed profile activation left are written again from its record
// (settle_roaming_activation); the folder "manager/removing" is emptied; and the atomic
// writer's temporary files are swept from the root's own files, the "manager" tree and
// each client state folder with its licence notices. It never walks into a snapshot
// (a verbatim copy of other people's trees) or the parked packages, never follows or
// removes a link, and decides nothing else by a name. The count of what it removed.
std::size_t recover_data_root(const std::filesystem::path& root);

}  // namespace velkaro

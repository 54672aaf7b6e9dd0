// What killed processes leave of the manager's own atomic writes in its data folders,
// and the claim each running manager holds on those folders, so that only a manager
// that is alone on a folder removes them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/folder_lock.h"
#include "platform/folders.h"

namespace velkaro {

// A shared lock (flock) on one data root, held for the life of the manager. A process
// removes leftovers only from a root on which it gets the lock exclusively, so never
// the temporary file of a write that another running manager has in flight.
using RootClaim = FolderLock;

struct RootClaims {
  std::vector<RootClaim> claims;
  // Leftovers removed at the claim.
  std::size_t removed = 0;
};

// Claims each absolute data root that exists (one claim when both are the same folder)
// and cleans each root that no other running manager holds (remove_leftovers).
RootClaims claim_data_roots(const DataRoots& roots);

// Removes from the root's own files and from its "manager" and "clients" trees: the
// temporary files of atomic writes, every "<name>.vrk-new" folder of an interrupted
// folder replacement, and a "<name>.vrk-old" folder when "<name>" stands beside it; a
// "<name>.vrk-old" folder without "<name>" (killed between the two renames) is the only
// copy and goes back under its name. Links are never followed or removed; nothing else
// is touched (the ".vrk-old" files of an interrupted commit may be the only copy of a
// package: the next operation on the client settles them). The count of what was
// removed or put back. A client state folder ("clients/<key>") whose lock it takes has
// its work record settled first (fsx::settle_work_record), and is passed over when that
// fails.
std::size_t remove_leftovers(const std::filesystem::path& root);

}  // namespace velkaro

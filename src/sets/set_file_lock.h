// The operation lock orders the changes of sets.json inside one process; two processes on
// one roaming root (a second desktop session of the same user, the headless host beside
// the program) would still each load, change and write the file, and the later write
// would drop what the earlier one added. A change therefore also holds an advisory lock
// (flock) on the folder that holds sets.json, from the load until the answer is built.
#pragma once

#include <chrono>
#include <filesystem>

#include "error/app_error.h"
#include "platform/folder_lock.h"

namespace velkaro::sets {

// held() while the lock is held; a guard that holds nothing has no handle either.
using SetsFolderLock = FolderLock;

// Creates the folder of sets.json when it is missing and waits up to `timeout` for the
// exclusive lock on it; Busy "another operation is running" when another process keeps
// it. A folder that cannot be made or opened, or a file system without such locks, gives
// a guard that holds nothing: the read or the write that follows reports the fault.
Result<SetsFolderLock> lock_sets_folder(const std::filesystem::path& sets_file, std::chrono::milliseconds timeout);

}  // namespace velkaro::sets

#include "recovery/client_settling.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "fsx/fsx.h"
#include "platform/folder_lock.h"
#include "recovery/work_record.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The folder is the user's settings: only what the atomic writer itself left there goes,
// told by its identity, never a file by its name alone.
Status remove_own_temporary_files(const fsx::PinnedFolder& folder) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!fsx::is_own_temporary_file(folder.fd(), name)) continue;
    if (auto removed = folder.remove(name); !removed) return removed;
  }
  return {};
}

}  // namespace

Status sweep_temporary_files(const fs::path& client_folder) {
  const fs::path configs = modpack_config_dir(client_folder);
  auto parent = fsx::PinnedFolder::open(configs.parent_path(), client_folder);
  if (!parent) {
    // A link loop in its place leads nowhere: no settings folder to settle.
    if (fsx::is_missing(parent.error()) || parent.error().sys_errno() == ELOOP ||
        error_code(parent.error()) == ErrorCode::InvalidPath) {
      return {};
    }
    return std::unexpected(parent.error());
  }
  auto folder = parent->open_folder(configs.filename().native());
  if (!folder) return fsx::is_missing(folder.error()) ? Status{} : Status(std::unexpected(folder.error()));
  return remove_own_temporary_files(*folder);
}

Status settle_client(const GameClient& client, const fs::path& state_dir, RefusedRecord refused,
                     const recovery::TakenOut& taken_out) {
  using namespace std::chrono_literals;
  FolderLock lock(client.path);
  bool alone = lock.take(LOCK_EX, 0ms, 1ms) == FolderLock::Take::Taken;
  return settle_client(client, state_dir, alone, refused, taken_out);
}

Status settle_client(const GameClient& client, const fs::path& state_dir, bool folder_locked, RefusedRecord refused,
                     const recovery::TakenOut& taken_out) {
  auto settled = recovery::settle_work_record(state_dir, client.path, recovery::RecordKind::Change, taken_out);
  // A refused record is aside by then, and every other one settled.
  bool passed_over = !settled && refused == RefusedRecord::PassedOver && error_code(settled.error()) == ErrorCode::InvalidData;
  if (!settled && !passed_over) return settled;
  return folder_locked ? sweep_temporary_files(client.path) : Status{};
}

}  // namespace velkaro

#include "recovery/settling.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "clients/path_key.h"
#include "log/log.h"
#include "recovery/leftovers.h"
#include "recovery/state_folder_removal.h"
#include "recovery/step_folders.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::is_missing;
using detail::is_record_name;

namespace {

// Each kept record whose name begins with `stem`, tried again, finished when `committed`
// (a leftover) and undone otherwise (one an uninstall took over); again while one goes and
// others stay (an uninstall's waits for the others). Kept, it fails nothing: what it cannot
// settle yet waits for a later settling; the last one to go takes the state folder that
// the uninstall cleared.
Status settle_kept(const fs::path& state_dir, const ClientCheck& client, std::string_view stem, bool committed,
                   bool waits) {
  Status refused;
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) return is_missing(folder.error().sys_errno()) ? Status{} : Status(std::unexpected(folder.error()));
  for (std::size_t before = 0;;) {
    auto names = folder->entry_names();
    if (!names) return std::unexpected(names.error());
    std::erase_if(*names, [&](const std::string& name) {
      const std::string_view middle = std::string_view(name).substr(std::min(stem.size(), name.size()));
      return !name.ends_with(kLeftoverSuffix) || !name.starts_with(stem) ||
             (!middle.starts_with('.') && !middle.starts_with('-'));
    });
    if (names->empty() || names->size() == before) return refused;
    before = names->size();
    for (const auto& name : *names) {
      // Never the process's own record: its moves are to be finished like any other's.
      auto settled = settle_record_file(state_dir, name, committed, client, false, waits, true);
      if (settled) continue;
      if (error_code(settled.error()) == ErrorCode::InvalidData) {
        if (refused) refused = std::move(settled);
        continue;
      }
      // A kept record fails no command: the next settling tries it again.
      log_warn(log_target::kInstall, settled.error().text());
    }
  }
}

}  // namespace

// Every spelling of a client that shares its state folder shares its records too.
bool same_folder(const fs::path& a, const fs::path& b) { return same_path(a, b); }

Status settle_record(const fs::path& state_dir, const ClientCheck& is_client, RecordKind kind, bool own, bool waits,
                     const TakenOut& taken_out) {
  auto [running, done] = record_names(kind);
  // A record refused is aside by then: the others are settled still, the refusal answered once.
  // Leftovers that cannot be listed stop no settling of the record itself: an uninstall
  // answered ok then reads as out at once.
  const std::string_view stem = running.substr(0, running.find('.'));
  auto left = settle_kept(state_dir, is_client, stem, true, waits);
  if (kind == RecordKind::Change) {
    if (auto handed = settle_kept(state_dir, is_client, kHandedOverStem, false, waits); !handed && left) {
      left = std::move(handed);
    }
  }
  auto finished = settle_record_file(state_dir, done, true, is_client, own, waits);
  if (!finished && error_code(finished.error()) != ErrorCode::InvalidData) return finished;
  auto undone = settle_record_file(state_dir, running, false, is_client, own, waits, false, taken_out);
  if (!undone && error_code(undone.error()) != ErrorCode::InvalidData) return undone;
  if (!left) {
    // A change settling its own record has taken it back or finished it: the leftovers of
    // earlier ones wait for the next settling and fail no answer of this one.
    if (!own) return left;
    log_warn(log_target::kInstall, fmt::format("settling {}: {}", display_path(state_dir), left.error().text()));
  }
  return finished ? undone : finished;
}

Result<bool> holds_record(const fs::path& state_dir) {
  auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!folder) return is_missing(folder.error().sys_errno()) ? Result<bool>(false) : std::unexpected(folder.error());
  auto names = folder->entry_names();
  if (!names) return std::unexpected(names.error());
  return std::any_of(names->begin(), names->end(), [](const std::string& name) { return is_record_name(name); });
}

Status settle_work_record(const fs::path& state_dir, const ClientCheck& is_client, RecordKind kind) {
  return settle_record(state_dir, is_client, kind, false, true);
}

Status settle_work_record(const fs::path& state_dir, const fs::path& client_folder, RecordKind kind,
                          const TakenOut& taken_out) {
  return settle_record(state_dir, [&](const fs::path& root) { return same_folder(root, client_folder); }, kind, false,
                       false, taken_out);
}

}  // namespace velkaro::recovery

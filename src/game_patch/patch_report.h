// What a client's mod pack needs now: the patch status, its report and their JSON, which
// is both the answer of the update commands and the payload of "patch-report".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

// In this order; the order is the kind's number.
enum class PatchKind : std::uint8_t {
  Idle = 0,
  NoClient,
  NotInstalled,
  UpToDate,
  UpdateAvailable,
  Migrated,
  Updated,
  MigrationReady,
  UpdateReady,
  Deferred,
  Unsupported,
  Waiting,
  Offline,
  Failed,
};

// "idle", "no_client", ...
std::string_view patch_kind_name(PatchKind kind);

// One status. Only the members of its kind are set (the factories below); the others
// keep their defaults, so equality of two statuses is member-wise equality.
struct PatchStatus {
  PatchKind kind = PatchKind::Idle;
  std::string game_version;
  // modpackVersion (up_to_date, migrated, migration_ready) or current (update_available,
  // update_ready): the installed mod-pack version, none when it was empty.
  std::optional<std::string> modpack_version;
  // A game version, except in updated, where it is the mod-pack version installed before.
  std::optional<std::string> from;
  // The new game version (migrated) or the installed release (updated).
  std::string to;
  std::string latest;
  std::optional<Localized> notes;
  ErrorCode code = ErrorCode::Io;

  bool operator==(const PatchStatus&) const = default;

  static PatchStatus idle() { return {}; }
  static PatchStatus no_client();
  static PatchStatus not_installed(std::string game_version);
  static PatchStatus up_to_date(std::string game_version, std::optional<std::string> modpack_version);
  static PatchStatus update_available(std::string game_version, std::optional<std::string> current,
                                      std::string latest, std::optional<Localized> notes);
  static PatchStatus migrated(std::string from, std::string to, std::optional<std::string> modpack_version);
  static PatchStatus updated(std::string game_version, std::optional<std::string> from, std::string to);
  static PatchStatus migration_ready(std::string game_version, std::string from,
                                     std::optional<std::string> modpack_version);
  static PatchStatus update_ready(std::string game_version, std::string from, std::optional<std::string> current,
                                  std::string latest, std::optional<Localized> notes);
  static PatchStatus deferred(std::string game_version, std::string from);
  static PatchStatus unsupported(std::string game_version);
  static PatchStatus waiting(std::string game_version, std::string from);
  static PatchStatus offline(std::string game_version);
  static PatchStatus failed(ErrorCode code);
};

bool patch_status_differs(const PatchStatus& a, const PatchStatus& b);

struct PatchReport {
  PatchStatus status;
  // The client's folder as discovered; none for idle and no_client.
  std::optional<std::filesystem::path> client_path;
  // now_rfc3339 at the check; none only in the idle report.
  std::optional<std::string> checked_at;
};

// "kind" first, then every member of the kind in its fixed order, absent ones as null.
OrderedJson serialize_patch_status(const PatchStatus& status);
// {"status", "clientPath", "checkedAt"} in this order.
OrderedJson patch_report_to_json(const PatchReport& report);
// The member "notes": the {"ru", "en"} object or null.
void write_notes_entry(OrderedJson& object, const std::optional<Localized>& notes);

}  // namespace velkaro

/*
 * Builds patch statuses and turns them, and the report around them, into JSON. Each factory starts
 * from an otherwise default status of its kind and fills in what that kind carries; the serializer
 * later picks members by kind, so a factory and its switch case have to agree. One struct member
 * can appear under different keys: the installed mod-pack version is "modpackVersion" for some
 * kinds and "current" for others. Absent optional values are written as null, so the set of keys
 * depends on the kind alone.
 */
#include "game_patch/patch_report.h"

#include <array>

namespace velkaro {
namespace {

// Indexed by the number of the kind, so the order must match PatchKind: UpdateReady is 8 and entry
// 8 is "update_ready". One name too many fails to compile, but one too few leaves the last entry
// empty without an error.
constexpr std::array<std::string_view, 14> kKindNames = {
    "idle",    "no_client",       "not_installed", "up_to_date", "update_available", "migrated", "updated",
    "migration_ready", "update_ready", "deferred", "unsupported", "waiting",          "offline",  "failed"};

// Only an absent value becomes null; a present but empty string stays "".
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Start of the factories below. A member set here that the kind does not use would not show in the
// JSON, yet it would make two otherwise equal statuses differ.
PatchStatus of_kind(PatchKind kind) {
  PatchStatus s;
  s.kind = kind;
  return s;
}

}  // namespace

// A number above 13, as from a bad cast, throws std::out_of_range instead of reading past the
// table.
std::string_view patch_kind_name(PatchKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

PatchStatus PatchStatus::no_client() { return of_kind(PatchKind::NoClient); }

PatchStatus PatchStatus::not_installed(std::string game_version) {
  auto s = of_kind(PatchKind::NotInstalled);
  s.game_version = std::move(game_version);
  return s;
}

PatchStatus PatchStatus::up_to_date(std::string game_version, std::optional<std::string> modpack_version) {
  auto s = of_kind(PatchKind::UpToDate);
  s.game_version = std::move(game_version);
  s.modpack_version = std::move(modpack_version);
  return s;
}

// `current` is kept in modpack_version and gets its own key only when serialized.
PatchStatus PatchStatus::update_available(std::string game_version, std::optional<std::string> current,
                                          std::string latest, std::optional<Localized> notes) {
  auto s = of_kind(PatchKind::UpdateAvailable);
  s.game_version = std::move(game_version);
  s.modpack_version = std::move(current);
  s.latest = std::move(latest);
  s.notes = std::move(notes);
  return s;
}

// Leaves game_version empty: the game version here is `to`, and the JSON of this kind has no
// "gameVersion".
PatchStatus PatchStatus::migrated(std::string from, std::string to, std::optional<std::string> modpack_version) {
  auto s = of_kind(PatchKind::Migrated);
  s.from = std::move(from);
  s.to = std::move(to);
  s.modpack_version = std::move(modpack_version);
  return s;
}

// With "1.2", no earlier mod pack and "3.0", the JSON is kind "updated", gameVersion "1.2", from
// null, to "3.0".
PatchStatus PatchStatus::updated(std::string game_version, std::optional<std::string> from, std::string to) {
  auto s = of_kind(PatchKind::Updated);
  s.game_version = std::move(game_version);
  s.from = std::move(from);
  s.to = std::move(to);
  return s;
}

PatchStatus PatchStatus::migration_ready(std::string game_version, std::string from,
                                         std::optional<std::string> modpack_version) {
  auto s = of_kind(PatchKind::MigrationReady);
  s.game_version = std::move(game_version);
  s.from = std::move(from);
  s.modpack_version = std::move(modpack_version);
  return s;
}

PatchStatus PatchStatus::update_ready(std::string game_version, std::string from, std::optional<std::string> current,
                                      std::string latest, std::optional<Localized> notes) {
  auto s = of_kind(PatchKind::UpdateReady);
  s.game_version = std::move(game_version);
  s.from = std::move(from);
  s.modpack_version = std::move(current);
  s.latest = std::move(latest);
  s.notes = std::move(notes);
  return s;
}

PatchStatus PatchStatus::deferred(std::string game_version, std::string from) {
  auto s = of_kind(PatchKind::Deferred);
  s.game_version = std::move(game_version);
  s.from = std::move(from);
  return s;
}

PatchStatus PatchStatus::unsupported(std::string game_version) {
  auto s = of_kind(PatchKind::Unsupported);
  s.game_version = std::move(game_version);
  return s;
}

PatchStatus PatchStatus::waiting(std::string game_version, std::string from) {
  auto s = of_kind(PatchKind::Waiting);
  s.game_version = std::move(game_version);
  s.from = std::move(from);
  return s;
}

PatchStatus PatchStatus::offline(std::string game_version) {
  auto s = of_kind(PatchKind::Offline);
  s.game_version = std::move(game_version);
  return s;
}

// The code has a default even in other kinds, so it means something only together with the kind
// Failed.
PatchStatus PatchStatus::failed(ErrorCode code) {
  auto s = of_kind(PatchKind::Failed);
  s.code = code;
  return s;
}

// Compares every member, the notes included, so new notes for the same release count as a
// difference. The time of the check belongs to the report, not the status, so a later check with
// the same outcome does not.
bool patch_status_differs(const PatchStatus& a, const PatchStatus& b) { return !(a == b); }

// Sets the key in both cases, so a reader finds "notes" whether or not the release has any.
void write_notes_entry(OrderedJson& object, const std::optional<Localized>& notes) {
  if (!notes) {
    object["notes"] = nullptr;
    return;
  }
  OrderedJson n = OrderedJson::object();
  n["ru"] = notes->ru;
  n["en"] = notes->en;
  object["notes"] = std::move(n);
}

// The order of the assignments is the order of the keys in the output, so moving a line changes
// the JSON.
OrderedJson serialize_patch_status(const PatchStatus& s) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = std::string(patch_kind_name(s.kind));
  // The factories other than updated take `from` as a plain string, so null here comes from
  // updated or from a status filled by hand.
  auto from = [&] { return text_or_null(s.from); };
  // There is no default case: a kind added to the enum without a case here would be written with
  // its "kind" alone.
  switch (s.kind) {
    case PatchKind::Idle:
    case PatchKind::NoClient:
      break;
    case PatchKind::NotInstalled:
    case PatchKind::Unsupported:
    case PatchKind::Offline:
      o["gameVersion"] = s.game_version;
      break;
    case PatchKind::UpToDate:
      o["gameVersion"] = s.game_version;
      o["modpackVersion"] = text_or_null(s.modpack_version);
      break;
    // The same member that up_to_date writes as "modpackVersion" goes out as "current" here,
    // beside "latest".
    case PatchKind::UpdateAvailable:
      o["gameVersion"] = s.game_version;
      o["current"] = text_or_null(s.modpack_version);
      o["latest"] = s.latest;
      write_notes_entry(o, s.notes);
      break;
    case PatchKind::Migrated:
      o["from"] = from();
      o["to"] = s.to;
      o["modpackVersion"] = text_or_null(s.modpack_version);
      break;
    case PatchKind::Updated:
      o["gameVersion"] = s.game_version;
      o["from"] = from();
      o["to"] = s.to;
      break;
    case PatchKind::MigrationReady:
      o["gameVersion"] = s.game_version;
      o["from"] = from();
      o["modpackVersion"] = text_or_null(s.modpack_version);
      break;
    case PatchKind::UpdateReady:
      o["gameVersion"] = s.game_version;
      o["from"] = from();
      o["current"] = text_or_null(s.modpack_version);
      o["latest"] = s.latest;
      write_notes_entry(o, s.notes);
      break;
    case PatchKind::Deferred:
    case PatchKind::Waiting:
      o["gameVersion"] = s.game_version;
      o["from"] = from();
      break;
    case PatchKind::Failed:
      // The error goes out as its wire name, not as the number of the enum.
      o["code"] = std::string(wire_name(s.code));
      break;
  }
  return o;
}

// The status is nested whole under "status", so its keys cannot collide with those of the report.
OrderedJson patch_report_to_json(const PatchReport& report) {
  OrderedJson out = OrderedJson::object();
  out["status"] = serialize_patch_status(report.status);
  out["clientPath"] = report.client_path ? OrderedJson(report.client_path->native()) : OrderedJson(nullptr);
  out["checkedAt"] = text_or_null(report.checked_at);
  return out;
}

}  // namespace velkaro

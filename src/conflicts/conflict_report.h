// The conflict report of one client: missing and replaced packages of the mod pack,
// package ids found twice, other authors' packages that a catalog rule names, and other
// files over paths the mod pack owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_state.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

struct MissingPackage {
  std::string id;
  // The snapshot holding a verified copy.
  std::optional<std::string> snapshot;
};

struct ReplacedPackage {
  std::string id;
  std::string file;
  std::optional<std::string> snapshot;
};

struct DuplicatePackage {
  std::string package_id;
  // Relative to the mods folder, "/" separators, in walk order.
  std::vector<std::string> files;
  bool ours = false;
};

struct ForeignPackage {
  std::string rule;
  std::string file;
  std::string package_id;
  // The rule's components that are enabled, in the rule's order.
  std::vector<std::string> components;
};

enum class PackageLocation : std::uint8_t { Mods = 0, ResMods = 1 };

struct PackageOverride {
  std::string file;
  PackageLocation location = PackageLocation::Mods;
  // At most 5, sorted by their bytes.
  std::vector<std::string> paths;
  // All distinct overriding paths.
  std::uint64_t count = 0;
};

struct ConflictReport {
  std::vector<MissingPackage> missing;
  std::vector<ReplacedPackage> replaced;
  std::vector<DuplicatePackage> duplicates;
  std::vector<ForeignPackage> foreign;
  std::vector<PackageOverride> overrides;
  // Entries under working names that a finished change could not remove yet, relative to
  // the client, "/" separators.
  std::vector<std::string> leftovers;
};

// Reads only: the installation view, the snapshots' package copies, the mods folder
// down to 4 levels (other authors' archives opened, the mod pack's never), the
// res_mods folders under the owned paths and the client state folder's leftover
// records. Fails only when the view fails.
Result<ConflictReport> scan_packages(const ClientContext& context);

// The path without the base when it lies under it (else whole), as text with invalid
// UTF-8 replaced and every "\" made "/".
std::string relative_slash_path(const std::filesystem::path& base, const std::filesystem::path& path);

// "mods" / "res_mods".
std::string_view package_location_name(PackageLocation location);
// Sets "location" of the object to the location's name.
void serialize_package_location(OrderedJson& object, PackageLocation location);

// {"missing", "replaced", "duplicates", "foreign", "overrides", "leftovers"}.
OrderedJson serialize_conflict_report(const ConflictReport& report);

}  // namespace velkaro

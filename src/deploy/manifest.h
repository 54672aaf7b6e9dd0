// manifest.ini and client.ini of a client state folder, and the owner index of a folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/ownership.h"
#include "clients/game_client.h"
#include "error/app_error.h"

namespace velkaro {

inline constexpr std::string_view kManifestFileName = "manifest.ini";
inline constexpr std::string_view kClientIniFileName = "client.ini";
// The parked packages of disabled components, inside the client state folder.
inline constexpr std::string_view kParkedFolderName = "disabled";
// What sync_manifest records as the manager that rebuilt the manifest.
inline constexpr std::string_view kManifestManagerVersion = "0.1.0";

struct ManifestDependency {
  std::string id;
  // The package file name inside the mods folder.
  std::string file;
  // Lowercase hex of the file; empty for user entries.
  std::string sha256;
  // The user's own copy ("user"), which the manager leaves alone; else "ours".
  bool user = false;
};

struct InstallManifest {
  std::filesystem::path client;
  std::string version;
  std::filesystem::path mods;
  // Carried over from the file; the manager never fills it.
  std::string installer;
  std::string modpack;
  std::string date;
  // "<category>\<component id>" each.
  std::vector<std::string> components;
  std::vector<std::filesystem::path> files;
  // Ids of parked components.
  std::vector<std::string> disabled;
  std::vector<ManifestDependency> dependencies;
  std::optional<std::string> manager_version;
};

// Component id to the one package of it found directly in a folder: of several, the one
// whose file name is last in byte order, a name that is not UTF-8 only when there is no other.
using OwnerIndex = std::map<std::string, InstalledPackage>;

// None when manifest.ini does not exist; malformed counts and entries are tolerated.
Result<std::optional<InstallManifest>> read_manifest(const std::filesystem::path& state_dir);
Status write_manifest(const std::filesystem::path& state_dir, const InstallManifest& manifest);

// Rebuilds the manifest from the packages now in the mods folder and the parked folder
// and writes it: components are only added, files and parked ids are replaced.
Result<InstallManifest> sync_manifest(const std::filesystem::path& state_dir, const GameClient& client,
                                      const Catalog& catalog);
// The same with the matcher of the catalog that the caller built already.
Result<InstallManifest> sync_manifest(const std::filesystem::path& state_dir, const GameClient& client,
                                      const PackageMatcher& matcher);
// What sync_manifest writes, for a caller that writes it itself.
Result<InstallManifest> rebuilt_manifest(const std::filesystem::path& state_dir, const GameClient& client,
                                         const PackageMatcher& matcher);
// What sync_manifest writes, from the manifest as read (none when there is none) and the
// owner indexes of the mods folder and of the parked folder as they are now: for a
// caller that holds all three already.
InstallManifest synced_manifest(std::optional<InstallManifest> existing, const GameClient& client,
                                const Catalog& catalog, const OwnerIndex& mods, const OwnerIndex& parked);

// Leaves out the component items whose id has a package in neither folder, so that the
// list names only what the folders hold (after a restore, which puts whole states back).
void drop_components_without_packages(InstallManifest& manifest, const OwnerIndex& mods, const OwnerIndex& parked);

// Replaces every entry of that id, then keeps the list sorted by id.
void upsert_manifest_dependency(InstallManifest& manifest, ManifestDependency entry);

// The local time as "%Y-%m-%d %H:%M:%S".
std::string install_timestamp();

// [client] path, version, mods, res_mods.
Status write_client_ini(const std::filesystem::path& state_dir, const GameClient& client);

// Component id to the names of every package file of it directly in a folder, in byte order.
using PackageNames = std::map<std::string, std::vector<std::string>>;

// A missing folder gives no names; one that cannot be listed, its error.
Result<PackageNames> package_names(const std::filesystem::path& folder, const PackageMatcher& matcher);
// Of each component of the folder's names, the file that stands for it: the last in byte
// order, so the answer does not depend on the order the file system lists them in; a
// name that is not UTF-8 only when the component has no other, since a view cannot show
// it and would leave the whole component out.
OwnerIndex owners_of(const PackageNames& names, const std::filesystem::path& folder, const PackageMatcher& matcher);

// owners_of the folder's package_names. A missing folder gives an empty index; one that
// cannot be listed, its error (an index short of some packages would read as components gone).
Result<OwnerIndex> owner_index(const std::filesystem::path& folder, const Catalog& catalog);
Result<OwnerIndex> owner_index(const std::filesystem::path& folder, const PackageMatcher& matcher);

}  // namespace velkaro

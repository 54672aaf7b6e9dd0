// Switching single components of an installed mod pack on and off: a disabled
// component's packages are parked in the client state folder, where the game does not
// load them, and moved back when it is enabled again.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/component_graph.h"
#include "catalog/ownership.h"
#include "clients/client_state.h"
#include "dependencies/dependency_transfer.h"
#include "deploy/manifest.h"
#include "error/app_error.h"
#include "recovery/work_record.h"
#include "releases/release.h"

namespace velkaro {

// The packages of the mods folder and of the parked folder as one command sees them:
// listed once, then kept up to date with the command's own moves, so that the manifest
// and the answer need no listing of their own.
struct FolderPackages {
  PackageNames mods;
  PackageNames parked;
};
// A folder that cannot be listed in full fails the command before anything moves.
Result<FolderPackages> list_packages(const ClientContext& context, const PackageMatcher& matcher);

// The ids of the closure with a package in neither folder.
std::vector<std::string> lacking(const std::set<std::string>& closure, const FolderPackages& folders);

// The ids of the component's closure with a package in neither the mods folder nor the
// parked folder, ascending.
Result<std::vector<std::string>> missing_closure_ids(const ClientContext& context, std::string_view id);

// The catalog libraries that the component's closure needs.
std::set<std::string> toggle_dependencies(const Catalog& catalog, std::string_view id);
// The same for a closure the caller holds.
std::set<std::string> closure_dependencies(const Catalog& catalog, const std::set<std::string>& closure);

// What else switching a component on brings, on the toggle's record: the packages of its
// closure that neither folder has (into the mods folder, from the release the client has
// installed) and the libraries the closure needs.
struct ToggleExtras {
  std::vector<DownloadedPackage> packages;
  std::string release_version;
  LibraryChange libraries;
};

// What a toggle moved and left, as it wrote it.
struct Toggled {
  std::vector<std::string> moved;
  OwnerIndex mods;
  OwnerIndex parked;
  InstallManifest manifest;
};

// Enabling moves the parked packages of the component's closure back into the mods
// folder (NotInstalled with the missing ids joined by "," when some have no package);
// disabling parks the packages of the component and of every component that depends on
// it (RequiredComponent "{} is required" before anything moves when one is required).
// Every file of a moved component goes, not only the one the owner index holds. Then
// manifest.ini is rebuilt. One change on the work record given, with the extras: a failure
// takes every step back. The folders as listed are followed through the moves; the
// manifest as read is taken when the caller has just read it, else it is read here.
Result<Toggled> toggle_listed(const ClientContext& context, const PackageMatcher& matcher, std::string_view id,
                              bool enabled, FolderPackages& folders,
                              std::optional<std::optional<InstallManifest>> recorded, const ToggleExtras& extras,
                              recovery::WorkRecord& record);

}  // namespace velkaro

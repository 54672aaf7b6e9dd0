/*
 * Switches a component on or off by moving package files between a client's mods folder and its
 * parked folder. The whole switch runs inside one record.run: extra packages and libraries are
 * placed first, then the ids to move are chosen and moved, and the state files and the manifest
 * are written last. The caller's FolderPackages is the state shared by these steps: it decides the
 * moves, follows them, and then yields the owner indexes from which the manifest is built. The
 * remaining functions list the folders and tell which packages and libraries a component's closure
 * needs.
 */
#include "components/component_toggle.h"

#include <algorithm>

#include <fmt/format.h>

#include "components/package_moves.h"
#include "dependencies/dependency_state.h"
#include "deploy/change_steps.h"
#include "deploy/commit.h"
#include "deploy/staging.h"
#include "recovery/work_record.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

Result<FolderPackages> list_packages(const ClientContext& context, const PackageMatcher& matcher) {
  auto mods = package_names(context.client.mods_dir, matcher);
  if (!mods) return std::unexpected(mods.error());
  auto parked = package_names(context.state_dir / kParkedFolderName, matcher);
  if (!parked) return std::unexpected(parked.error());
  return FolderPackages{std::move(*mods), std::move(*parked)};
}

// The set is walked in order, so the result is ascending. With a closure of a, b and c, a in mods
// and b parked, only c is returned: parked counts as present.
std::vector<std::string> lacking(const std::set<std::string>& closure, const FolderPackages& folders) {
  std::vector<std::string> out;
  for (const auto& id : closure) {
    if (!folders.mods.contains(id) && !folders.parked.contains(id)) out.push_back(id);
  }
  return out;
}

Result<std::vector<std::string>> missing_closure_ids(const ClientContext& context, std::string_view id) {
  if (auto component = require_component(context.catalog->components, id); !component) {
    return std::unexpected(component.error());
  }
  const PackageMatcher matcher(*context.catalog);
  const auto folders = list_packages(context, matcher);
  if (!folders) return std::unexpected(folders.error());
  return lacking(dependency_closure(context.catalog->components, id), *folders);
}

// An error from needed_dependencies comes out as an empty set, the same as for a closure that
// needs no library.
std::set<std::string> closure_dependencies(const Catalog& catalog, const std::set<std::string>& closure) {
  auto needed = needed_dependencies(catalog, std::vector<std::string>(closure.begin(), closure.end()), {});
  return needed ? std::move(*needed) : std::set<std::string>();
}

std::set<std::string> toggle_dependencies(const Catalog& catalog, std::string_view id) {
  return closure_dependencies(catalog, dependency_closure(catalog.components, id));
}

// folders must match the disk on entry. A failure takes the files back but does not reset folders,
// so list again before using it after an error. recorded has two levels: outer empty means not
// read yet, inner empty means read with no manifest found.
Result<Toggled> toggle_listed(const ClientContext& context, const PackageMatcher& matcher, std::string_view id,
                              bool enabled, FolderPackages& folders,
                              std::optional<std::optional<InstallManifest>> recorded, const ToggleExtras& extras,
                              recovery::WorkRecord& record) {
  const fs::path& mods_dir = context.client.mods_dir;
  const fs::path parked_dir = context.state_dir / kParkedFolderName;
  const auto& components = context.catalog->components;
  if (auto component = require_component(components, id); !component) return std::unexpected(component.error());

  // Every step of the switch is on record before it is made, so that a failure here is
  // taken back as a kill's next settling takes it back: every file where it was.
  return record.run([&]() -> Result<Toggled> {
    // The packages the closure lacks and its libraries come in first, so the moves and the
    // manifest see the folders with them.
    const bool brings = !extras.packages.empty() || !extras.libraries.files.empty();
    if (brings) {
      std::vector<StagedPackage> items;
      for (const auto& p : extras.packages) {
        items.push_back({mods_dir, p.package.file, p.bytes, p.package.sha256, context.client.path});
      }
      items.insert(items.end(), extras.libraries.files.begin(), extras.libraries.files.end());
      auto staged = stage_packages(items, record);
      if (!staged) return std::unexpected(staged.error());
      if (auto placed = commit_staged(*staged, extras.libraries.retire, record); !placed) return std::unexpected(placed.error());
      // The listing handed in predates the files just placed. Without a new one, a closure of a
      // and b with b just brought in would still fail as NotInstalled with "b".
      auto listed = list_packages(context, matcher);
      if (!listed) return std::unexpected(listed.error());
      folders = std::move(*listed);
    }

    std::vector<std::string> moving;
    if (enabled) {
      const auto closure = dependency_closure(components, id);
      if (auto missing = lacking(closure, folders); !missing.empty()) {
        return std::unexpected(new_coded_error(ErrorCode::NotInstalled, join_ids(missing)));
      }
      for (const auto& each : closure) {
        // An id already in mods is left alone, even when the parked folder has a package of it
        // too, so it does not appear in moved.
        if (!folders.mods.contains(each) && folders.parked.contains(each)) moving.push_back(each);
      }
    } else {
      auto set = dependents(components, id);
      const ComponentIndex index(components);
      // The whole set is tested before an id is picked. If b depends on a and is required,
      // disabling a stops here with "b is required". An id the catalog lacks counts as not
      // required.
      for (const auto& each : set) {
        const CatalogComponent* component = index.find(each);
        if (component != nullptr && component->required) {
          return std::unexpected(new_coded_error(ErrorCode::RequiredComponent, fmt::format("{} is required", each)));
        }
      }
      for (const auto& each : set) {
        if (folders.mods.contains(each)) moving.push_back(each);
      }
    }
    MoveFolder mods_side(mods_dir, context.client.path);
    MoveFolder parked_side(parked_dir, context.state_dir);
    // These are references into the caller's folders, swapped by direction, so updates made during
    // the moves reach the owner indexes built below.
    PackageNames& from_names = enabled ? folders.parked : folders.mods;
    PackageNames& to_names = enabled ? folders.mods : folders.parked;
    MoveFolder& from_side = enabled ? parked_side : mods_side;
    MoveFolder& to_side = enabled ? mods_side : parked_side;
    {
      // One component can have several files; the names for all moving components go on record in
      // a single call before the first move.
      std::vector<std::string> names;
      for (const auto& each : moving) {
        auto files = from_names.find(each);
        if (files != from_names.end()) names.insert(names.end(), files->second.begin(), files->second.end());
      }
      if (auto noted = record.will_move(from_side.path(), names, to_side.path()); !noted) return std::unexpected(noted.error());
    }
    Toggled out;
    PackageMover mover(from_side, to_side, record);
    for (const auto& each : moving) {
      if (auto done = mover.move(each, from_names, to_names); !done) return std::unexpected(done.error());
      out.moved.push_back(each);
    }
    if (auto written = write_state_files(context.state_dir, extras.libraries.notices, record); !written) {
      return std::unexpected(written.error());
    }
    // A manifest handed in is used only when nothing was brought in; otherwise it is read again at
    // this point.
    if (!recorded || brings) {
      auto read = read_manifest(context.state_dir);
      if (!read) return std::unexpected(read.error());
      recorded = std::move(*read);
    }
    out.mods = owners_of(folders.mods, mods_dir, matcher);
    out.parked = owners_of(folders.parked, parked_dir, matcher);
    out.manifest = synced_manifest(std::move(*recorded), context.client, matcher.catalog(), out.mods, out.parked);
    extras.libraries.record_in(out.manifest);
    // The modpack version and date are set here only when release packages came in, not for a
    // plain switch or one that brings libraries alone.
    if (!extras.packages.empty()) {
      out.manifest.modpack = extras.release_version;
      out.manifest.date = install_timestamp();
    }
    // The manifest describes the folders as they were until it is written, the last step.
    if (auto written = write_client_records(context.state_dir, out.manifest, extras.packages.empty() ? nullptr : &context.client,
                                            record);
        !written) {
      return std::unexpected(written.error());
    }
    return out;
  });
}

}  // namespace velkaro

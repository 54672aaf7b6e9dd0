/*
 * Switches a component on or off by moving its package files between the client's mods folder and
 * the parked folder in the client's state. Switching on brings along what the component depends
 * on; switching off takes along what depends on it. set_component_enabled drives the operation
 * under a lock: it finds what is missing, fetches it, checks again that the game is idle, moves
 * the files and then installs libraries. missing_closure_ids and toggle_component each read the
 * folders anew, so packages added between them are seen.
 */
#include "install/component_toggle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/running_game.h"
#include "dependencies/dependency_state.h"
#include "dependencies/dependency_transfer.h"
#include "fsx/fsx.h"
#include "install/apply.h"
#include "install/folder_files.h"
#include "install/installation_view.h"
#include "install/manifest.h"
#include "net/downloads.h"
#include "releases/release_client.h"
#include "state/manager.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// Component id to every package file of it directly in the folder, by name.
using ComponentFiles = std::map<std::string, std::vector<InstalledPackage>>;

ComponentFiles component_files(const fs::path& folder, const PackageMatcher& matcher) {
  ComponentFiles out;
  for (const auto& file : list_folder_files(folder)) {
    // Files the matcher does not recognize are passed over. A component can have several files
    // here, such as two versions, and all are kept so that a move takes every one. The map copies
    // the id as its key before the package is moved into the list.
    if (auto package = matcher.installed_package(folder / file.name)) out[package->id].push_back(std::move(*package));
  }
  // The file system lists names in no set order; sorting fixes which package comes first, and that
  // is the one move_component names in a refusal.
  for (auto& [id, packages] : out) {
    std::sort(packages.begin(), packages.end(), [](const InstalledPackage& a, const InstalledPackage& b) {
      // One folder: its paths' texts order as their names do, with no path built per test.
      return a.path.native() < b.path.native();
    });
  }
  return out;
}

// A component counts as present in either folder, since a parked one needs only a move. For a
// closure of a, b and c with a in mods and b parked, the answer is c. The ids come out sorted
// because the closure is a set.
std::vector<std::string> lacking(const std::set<std::string>& closure, const ComponentFiles& mods,
                                 const ComponentFiles& parked) {
  std::vector<std::string> out;
  for (const auto& id : closure) {
    if (!mods.contains(id) && !parked.contains(id)) out.push_back(id);
  }
  return out;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

// find_component for many ids of one catalog: the first component of each id.
class ComponentIndex {
 public:
  explicit ComponentIndex(const std::vector<CatalogComponent>& components) {
    by_id_.reserve(components.size());
    for (const auto& c : components) by_id_.try_emplace(c.id, &c);
  }
  const CatalogComponent* find(std::string_view id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  // Keys and values refer into the vector given to the constructor, which must outlive the index
  // and stay unchanged meanwhile.
  std::unordered_map<std::string_view, const CatalogComponent*> by_id_;
};

AppError refused_move(const fs::path& path) {
  return new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to move {}", display_path(path)));
}

// The components that depend on the id, directly or through others, with the id.
std::set<std::string> dependents(const std::vector<CatalogComponent>& components, std::string_view id) {
  // Passes over the catalog repeat until one adds nothing, since a component may be listed before
  // the one it depends on. With x needing y and y needing z, listed in that order, the first pass
  // for z adds y, the second adds x and the third ends the loop. The set only grows, so cycles end
  // too.
  std::set<std::string> set{std::string(id)};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& c : components) {
      if (set.contains(c.id)) continue;
      bool depends = std::any_of(c.dependencies.begin(), c.dependencies.end(),
                                 [&](const std::string& d) { return set.contains(d); });
      // The insert stands left of the || so that it still runs when this pass has already grown
      // the set.
      if (depends) grew = set.insert(c.id).second || grew;
    }
  }
  return set;
}

// move_path once the target's folder exists. A rename replaces a file or a link at the
// target by itself, so no look at the target comes first: a folder there makes the rename
// fail with EISDIR, which ends the move as deleting that folder would.
Status move_into_folder(const fs::path& source, const fs::path& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno == EISDIR) return std::unexpected(io_error_at(errno, target));
  // Another disk: the source goes only once a checked copy is in place.
  if (auto copied = fsx::copy_file_verified(source, target, std::nullopt); !copied) return copied;
  // If the source cannot be deleted, the copy stays at the target and the move still counts as
  // failed.
  if (::unlink(source.c_str()) != 0) return std::unexpected(io_error_at(errno, source));
  return {};
}

// Moves every file of the component between the two folders under its own name. Both
// are held by their handles, each found where it belongs (the client's side inside the
// client), so a folder swapped for a link meanwhile leads no move anywhere else.
Status move_all(const std::vector<InstalledPackage>& packages, const fsx::PinnedFolder& from,
                const fsx::PinnedFolder& into) {
  // Files move one at a time and the first error ends the loop; those already moved stay in the
  // new folder.
  for (const auto& package : packages) {
    const std::string name = package.path.filename().native();
    if (::renameat(from.fd(), name.c_str(), into.fd(), name.c_str()) == 0) continue;
    // Only EISDIR ends the move at once. After any other rename failure the copy is tried, and its
    // own error is returned if that fails as well.
    if (errno == EISDIR) return std::unexpected(io_error_at(errno, into.path() / name));
    // Another disk: the source goes only once a checked copy is in place.
    if (auto copied = fsx::copy_files_verified_into(from, {name}, into); !copied) return copied;
    if (::unlinkat(from.fd(), name.c_str(), 0) != 0) return std::unexpected(io_error_at(errno, package.path));
  }
  return {};
}

// One side of the moves of a toggle, pinned when first needed: the mods folder inside the
// client, the parked folder inside the client state folder.
class MoveFolder {
 public:
  MoveFolder(fs::path path, fs::path root) : path_(std::move(path)), root_(std::move(root)) {}
  // The folder to move from, or (made when missing) to move into; InvalidPath "refusing to
  // move {}" (the package) when it lies elsewhere.
  Result<const fsx::PinnedFolder*> get(bool make, const fs::path& package) {
    // A folder merely opened as a source is pinned again when it is first needed as a target,
    // because only that branch creates it. Once made, it serves both uses.
    if (!pinned_ || (make && !made_)) {
      std::error_code ec;
      if (make) fs::create_directories(root_, ec);
      auto folder = make ? fsx::PinnedFolder::make(path_, root_) : fsx::PinnedFolder::open(path_, root_);
      if (!folder) {
        // Only a folder outside its root is reported by the package's path; other errors pass
        // through unchanged.
        if (error_code(folder.error()) == ErrorCode::InvalidPath) return std::unexpected(refused_move(package));
        return std::unexpected(folder.error());
      }
      pinned_ = std::move(*folder);
      made_ = make;
    }
    // The pointer leads into this object, so it holds only while the MoveFolder lives and no later
    // call pins the folder again.
    return &*pinned_;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  fs::path root_;
  std::optional<fsx::PinnedFolder> pinned_;
  bool made_ = false;
};

Status move_component(const std::vector<InstalledPackage>& packages, MoveFolder& from, MoveFolder& into) {
  // front() below needs at least one package.
  if (packages.empty()) return {};
  const fs::path& first = packages.front().path;
  // The source is opened before the target is made, so an unusable source leaves no new folder on
  // the other side.
  auto source = from.get(false, first);
  if (!source) return std::unexpected(source.error());
  auto target = into.get(true, into.path() / first.filename());
  if (!target) return std::unexpected(target.error());
  return move_all(packages, **source, **target);
}

// Adds components from the latest release only if that is the release already installed, so
// versions are not mixed. With 1.2 recorded and 1.3 the latest, the answer is ReleaseUnavailable;
// with no version recorded, any compatible release will do.
Status release_packages(Manager& manager, const ClientContext& context, const std::vector<std::string>& missing) {
  auto manifest = read_manifest(context.state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  std::string installed = *manifest ? (*manifest)->modpack : std::string();
  auto latest = fetch_latest_release(manager, format_game_version(context.client.version));
  if (!latest) return std::unexpected(latest.error());
  if (!latest->release || latest->status != ReleaseStatus::Compatible ||
      (!installed.empty() && installed != latest->release->version)) {
    return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "update the modpack before adding components"));
  }
  const Release& release = *latest->release;
  // All ids are looked up before the download starts, so one absent package ends the call before
  // anything is transferred or installed.
  for (const auto& id : missing) {
    if (find_release_package(release.packages, id) == nullptr) {
      return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, fmt::format("the release has no package {}", id)));
    }
  }
  auto packages = download_packages(manager, release, std::set<std::string>(missing.begin(), missing.end()));
  if (!packages) return std::unexpected(packages.error());
  // A download can last long enough for the game to be started, so this check stands directly
  // before the files change.
  if (auto idle = ensure_game_not_running(context.client.path); !idle) return idle;
  // With no parked ids and no replacing, the packages land in the mods folder and the client's
  // other components keep their files.
  ApplyPlan plan{context.state_dir, context.client, context.catalog, release.version, std::move(*packages), {}, false};
  auto applied = apply_packages(plan);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

}  // namespace

// On success the pointer is never null, so callers need to test only the result.
Result<const CatalogComponent*> require_component(const std::vector<CatalogComponent>& components, std::string_view id) {
  const CatalogComponent* component = find_component(components, id);
  if (component == nullptr) {
    return std::unexpected(new_coded_error(ErrorCode::UnknownComponent, fmt::format("unknown component {}", id)));
  }
  return component;
}

// Each id's dependencies are queued only when the id first enters the closure, which is what ends
// cycles. With a needing b and c, and b needing c, c is queued twice but kept once.
std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components, std::string_view id) {
  const ComponentIndex index(components);
  std::set<std::string> closure;
  std::vector<std::string> work{std::string(id)};
  while (!work.empty()) {
    std::string next = std::move(work.back());
    work.pop_back();
    const CatalogComponent* component = index.find(next);
    // An id the catalog lacks is dropped silently, and an unknown starting id gives an empty set.
    // missing_closure_ids and toggle_component therefore call require_component to report it.
    if (component == nullptr) continue;
    if (closure.insert(std::move(next)).second) {
      work.insert(work.end(), component->dependencies.begin(), component->dependencies.end());
    }
  }
  return closure;
}

Result<std::vector<std::string>> missing_closure_ids(const ClientContext& context, std::string_view id) {
  if (auto component = require_component(context.catalog.components, id); !component) {
    return std::unexpected(component.error());
  }
  const PackageMatcher matcher(context.catalog);
  return lacking(dependency_closure(context.catalog.components, id), component_files(context.client.mods_dir, matcher),
                 component_files(context.state_dir / kParkedFolderName, matcher));
}

std::set<std::string> toggle_dependencies(const Catalog& catalog, std::string_view id) {
  auto closure = dependency_closure(catalog.components, id);
  auto needed = needed_dependencies(catalog, std::vector<std::string>(closure.begin(), closure.end()), {});
  // No answer from needed_dependencies becomes the empty set, the same result as for a closure
  // that needs no libraries.
  return needed ? std::move(*needed) : std::set<std::string>();
}

Status move_path(const fs::path& source, const fs::path& target) {
  // A bare file name has no parent to create, and a parent that already exists is no error.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), target.parent_path()));
  }
  return move_into_folder(source, target);
}

Result<std::vector<std::string>> toggle_component(const ClientContext& context, std::string_view id, bool enabled) {
  const PackageMatcher matcher(context.catalog);
  const fs::path& mods_dir = context.client.mods_dir;
  const fs::path parked_dir = context.state_dir / kParkedFolderName;
  // Both listings are taken before anything moves, and the loops below work from them alone.
  const ComponentFiles mods = component_files(mods_dir, matcher);
  const ComponentFiles parked = component_files(parked_dir, matcher);
  const auto& components = context.catalog.components;
  if (auto component = require_component(components, id); !component) return std::unexpected(component.error());

  MoveFolder mods_side(mods_dir, context.client.path);
  MoveFolder parked_side(parked_dir, context.state_dir);
  std::vector<std::string> moved;
  if (enabled) {
    auto closure = dependency_closure(components, id);
    // The whole closure is checked before the first move, so a missing dependency leaves every
    // file in place. The error text is just the ids, as in "b,c".
    if (auto missing = lacking(closure, mods, parked); !missing.empty()) {
      return std::unexpected(new_coded_error(ErrorCode::NotInstalled, join_ids(missing)));
    }
    for (const auto& each : closure) {
      // A component already in the mods folder stays out of the returned ids, even if a parked
      // file of it exists too.
      if (mods.contains(each)) continue;
      auto files = parked.find(each);
      if (files == parked.end()) continue;
      if (auto done = move_component(files->second, parked_side, mods_side); !done) return std::unexpected(done.error());
      moved.push_back(each);
    }
  } else {
    auto set = dependents(components, id);
    const ComponentIndex index(components);
    // All dependents are tested before any of them moves. If the required r depends on a,
    // switching off a is refused with "r is required" and the files stay put.
    for (const auto& each : set) {
      const CatalogComponent* component = index.find(each);
      if (component != nullptr && component->required) {
        return std::unexpected(new_coded_error(ErrorCode::RequiredComponent, fmt::format("{} is required", each)));
      }
    }
    for (const auto& each : set) {
      auto files = mods.find(each);
      // A dependent that is already parked or not installed has nothing to move.
      if (files == mods.end()) continue;
      if (auto done = move_component(files->second, mods_side, parked_side); !done) return std::unexpected(done.error());
      moved.push_back(each);
    }
  }
  // Runs after the last move, and also when nothing had to move.
  if (auto synced = sync_manifest(context.state_dir, context.client, matcher); !synced) {
    return std::unexpected(synced.error());
  }
  return moved;
}

Result<OrderedJson> set_component_enabled(Manager& manager, const std::optional<fs::path>& client_path,
                                          const std::string& component_id, bool enabled) {
  {
    // The lock is held until this block ends, so the checks, downloads and moves form one
    // operation; the view is built after its release.
    auto lock = lock_operation(manager);
    if (!lock) return std::unexpected(lock.error());
    auto context = open_supported_context(manager, client_path);
    if (!context) return std::unexpected(context.error());
    if (auto idle = ensure_game_not_running(context->client.path); !idle) return std::unexpected(idle.error());
    std::vector<std::string> missing;
    std::set<std::string> needed;
    if (enabled) {
      auto lacking_ids = missing_closure_ids(*context, component_id);
      if (!lacking_ids) return std::unexpected(lacking_ids.error());
      missing = std::move(*lacking_ids);
      needed = toggle_dependencies(context->catalog, component_id);
    }
    // A library the user installed personally is never fetched: nothing is to be removed.
    auto fetched = fetch_dependencies(manager, context->state_dir, context->client, context->catalog, needed, {});
    // Libraries are fetched before component files are added or moved, so a failure here leaves
    // the component as it was. When switching off, the needed set is empty.
    if (!fetched) return std::unexpected(fetched.error());
    if (!missing.empty()) {
      if (auto added = release_packages(manager, *context, missing); !added) return std::unexpected(added.error());
    }
    // The game may have been started while the manifest was read and anything downloaded.
    if (auto idle = ensure_game_not_running(context->client.path); !idle) return std::unexpected(idle.error());
    // Packages just added already lie in the mods folder, so this call moves only the parked ones.
    if (auto toggled = toggle_component(*context, component_id, enabled); !toggled) {
      return std::unexpected(toggled.error());
    }
    // Reached only when switching on: the libraries go in once the components that need them are
    // in place.
    if (!needed.empty()) {
      auto installed = install_dependencies(context->state_dir, context->client, context->catalog, needed, *fetched);
      if (!installed) return std::unexpected(installed.error());
    }
  }
  // The first context ended with the block; the view comes from one opened after the changes.
  auto context = open_context(manager, client_path);
  if (!context) return std::unexpected(context.error());
  auto view = build_installation_view(*context);
  if (!view) return std::unexpected(view.error());
  return serialize_installation(*view);
}

}  // namespace velkaro

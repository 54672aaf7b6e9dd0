#include "components/component_toggle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/running_game.h"
#include "components/installation_view.h"
#include "dependencies/dependency_state.h"
#include "dependencies/dependency_transfer.h"
#include "deploy/apply.h"
#include "deploy/folder_files.h"
#include "deploy/interrupted_work.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "releases/release_client.h"
#include "releases/release_downloads.h"
#include "state/client_lock.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lacking(const std::set<std::string>& closure, const PackageNames& mods,
                                 const PackageNames& parked) {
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
  std::unordered_map<std::string_view, const CatalogComponent*> by_id_;
};

AppError refused_move(const fs::path& path) {
  return new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to move {}", display_path(path)));
}

// The components that depend on the id, directly or through others, with the id.
std::set<std::string> dependents(const std::vector<CatalogComponent>& components, std::string_view id) {
  std::set<std::string> set{std::string(id)};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& c : components) {
      if (set.contains(c.id)) continue;
      bool depends = std::any_of(c.dependencies.begin(), c.dependencies.end(),
                                 [&](const std::string& d) { return set.contains(d); });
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
  if (::unlink(source.c_str()) != 0) return std::unexpected(io_error_at(errno, source));
  return {};
}

// The packages of the mods folder and of the parked folder as one command sees them:
// listed once, then kept up to date with the command's own moves, so that the manifest
// and the answer need no listing of their own.
struct FolderPackages {
  PackageNames mods;
  PackageNames parked;
};

// A folder that cannot be listed in full fails the command before anything moves.
Result<FolderPackages> list_packages(const ClientContext& context, const PackageMatcher& matcher) {
  auto mods = package_names(context.client.mods_dir, matcher);
  if (!mods) return std::unexpected(mods.error());
  auto parked = package_names(context.state_dir / kParkedFolderName, matcher);
  if (!parked) return std::unexpected(parked.error());
  return FolderPackages{std::move(*mods), std::move(*parked)};
}

// One side of the moves of a toggle, pinned when first needed: the mods folder inside the
// client, the parked folder inside the client state folder.
class MoveFolder {
 public:
  MoveFolder(fs::path path, fs::path root) : path_(std::move(path)), root_(std::move(root)) {}
  // The folder to move from, or (made when missing) to move into; InvalidPath "refusing to
  // move {}" (the package of that name in it) when it lies elsewhere.
  Result<const fsx::PinnedFolder*> get(bool make, std::string_view package) {
    if (!pinned_ || (make && !made_)) {
      std::error_code ec;
      if (make) fs::create_directories(root_, ec);
      auto folder = make ? fsx::PinnedFolder::make(path_, root_) : fsx::PinnedFolder::open(path_, root_);
      if (!folder) {
        if (error_code(folder.error()) == ErrorCode::InvalidPath) return std::unexpected(refused_move(path_ / package));
        return std::unexpected(folder.error());
      }
      pinned_ = std::move(*folder);
      made_ = make;
    }
    return &*pinned_;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  fs::path root_;
  std::optional<fsx::PinnedFolder> pinned_;
  bool made_ = false;
};

// The moves of one toggle between the two folders, recording where the files are now.
// Both sides are held by their handles (the client's side inside the client), so a folder
// swapped for a link meanwhile leads no move anywhere else.
class Mover {
 public:
  Mover(MoveFolder& from, MoveFolder& into) : from_(from), into_(into) {}

  // Moves every file of the component from one folder into the other, under its own name.
  Status move(const std::string& id, PackageNames& from, PackageNames& to) {
    auto source = from.find(id);
    if (source == from.end() || source->second.empty()) return {};
    const std::string& first = source->second.front();
    auto out_of = from_.get(false, first);
    if (!out_of) return std::unexpected(out_of.error());
    auto into = into_.get(true, first);
    if (!into) return std::unexpected(into.error());
    const fsx::PinnedFolder& src = **out_of;
    const fsx::PinnedFolder& dst = **into;

    std::vector<std::string>& there = to[id];
    std::vector<std::string> stayed;
    const auto listed = static_cast<std::ptrdiff_t>(there.size());
    for (auto& name : source->second) {
      if (::renameat(src.fd(), name.c_str(), dst.fd(), name.c_str()) != 0) {
        if (errno == EISDIR) return std::unexpected(io_error_at(errno, into_.path() / name));
        // Another disk: the source goes only once a checked copy is in place.
        if (auto copied = fsx::copy_files_verified_into(src, {name}, dst); !copied) return copied;
        if (::unlinkat(src.fd(), name.c_str(), 0) != 0) return std::unexpected(io_error_at(errno, from_.path() / name));
      }
      moves_.push_back({&src, &dst, name});
      auto namesake = std::lower_bound(there.begin(), there.begin() + listed, name);
      if (namesake != there.begin() + listed && *namesake == name) {
        // A rename onto another link of the same file leaves both names in place.
        struct stat st {};
        if (::fstatat(src.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) stayed.push_back(std::move(name));
        continue;
      }
      there.push_back(std::move(name));
    }
    std::inplace_merge(there.begin(), there.begin() + listed, there.end());
    if (stayed.empty()) {
      from.erase(source);
    } else {
      source->second = std::move(stayed);
    }
    return {};
  }

  // Moves every file moved so far back, the last first; false, with a warning, when one
  // could not go back.
  bool undo() {
    bool clean = true;
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      const std::string& name = it->name;
      if (::renameat(it->into->fd(), name.c_str(), it->from->fd(), name.c_str()) == 0) continue;
      Status back = fsx::copy_files_verified_into(*it->into, {name}, *it->from);
      if (back && ::unlinkat(it->into->fd(), name.c_str(), 0) != 0) back = std::unexpected(io_error_at(errno, into_.path() / name));
      if (!back) {
        clean = false;
        log_warn(log_target::kPatchStage, fmt::format("rollback: move back {}: {}", display_path(from_.path() / name),
                                                      back.error().text()));
      }
    }
    moves_.clear();
    return clean;
  }

 private:
  struct Move {
    const fsx::PinnedFolder* from;
    const fsx::PinnedFolder* into;
    std::string name;
  };
  MoveFolder& from_;
  MoveFolder& into_;
  std::vector<Move> moves_;
};

// With the manifest that the command read just before.
Status release_packages(Manager& manager, const ClientContext& context, const std::vector<std::string>& missing,
                        const std::optional<InstallManifest>& manifest) {
  std::string installed = manifest ? manifest->modpack : std::string();
  auto latest = fetch_latest_release(release_endpoint(manager), format_game_version(context.client.version));
  if (!latest) return std::unexpected(latest.error());
  if (!latest->release || latest->status != ReleaseStatus::Compatible ||
      (!installed.empty() && installed != latest->release->version)) {
    return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "update the modpack before adding components"));
  }
  const Release& release = *latest->release;
  for (const auto& id : missing) {
    if (find_release_package(release.packages, id) == nullptr) {
      return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, fmt::format("the release has no package {}", id)));
    }
  }
  auto packages = download_packages(release_endpoint(manager), release, std::set<std::string>(missing.begin(), missing.end()));
  if (!packages) return std::unexpected(packages.error());
  if (auto idle = ensure_game_not_running(context.client.path); !idle) return idle;
  ApplyPlan plan{context.state_dir, context.client, *context.catalog, release.version, std::move(*packages), {}, false};
  auto applied = apply_packages(plan);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

// The moved ids, the owner indexes of both folders after the moves and the manifest as
// written from them.
struct Toggled {
  std::vector<std::string> moved;
  OwnerIndex mods;
  OwnerIndex parked;
  InstallManifest manifest;
};

// toggle_component over folders listed already, which then follow the moves; to enable,
// with the id's dependency_closure. The manifest as read is taken when the caller has
// just read it (nothing changed since), else it is read here.
Result<Toggled> toggle_listed(const ClientContext& context, const PackageMatcher& matcher, std::string_view id,
                              bool enabled, const std::set<std::string>& closure, FolderPackages& folders,
                              std::optional<std::optional<InstallManifest>> recorded) {
  const fs::path& mods_dir = context.client.mods_dir;
  const fs::path parked_dir = context.state_dir / kParkedFolderName;
  const auto& components = context.catalog->components;
  if (auto component = require_component(components, id); !component) return std::unexpected(component.error());

  MoveFolder mods_side(mods_dir, context.client.path);
  MoveFolder parked_side(parked_dir, context.state_dir);
  Toggled out;
  std::vector<std::string>& moved = out.moved;
  // Every move and the manifest as it was are on record before the first move, so that a
  // kill is settled as a failure here is: every file back where it was.
  fsx::WorkRecord record(context.state_dir, context.client.path);
  std::optional<Mover> mover;
  std::optional<fsx::PinnedFolder> state;
  std::string kept_manifest;
  const std::string manifest_name(kManifestFileName);
  // Any failure once files moved puts them back: the manifest describes the folders as
  // they were until it is written, the last step.
  auto fail = [&](AppError error) -> Result<Toggled> {
    bool clean = !mover || mover->undo();
    if (state && !kept_manifest.empty()) {
      struct stat kept {}, now {};
      const int fd = state->fd();
      bool same = ::fstatat(fd, kept_manifest.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
                  ::fstatat(fd, manifest_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && kept.st_ino == now.st_ino;
      int back = same ? ::unlinkat(fd, kept_manifest.c_str(), 0)
                      : ::renameat(fd, kept_manifest.c_str(), fd, manifest_name.c_str());
      if (back != 0) clean = false;
    }
    if (!clean) return std::unexpected(new_coded_error(ErrorCode::RollbackFailed, error.text()));
    if (auto closed = record.close(); !closed) log_warn(log_target::kPatchStage, closed.error().text());
    return std::unexpected(std::move(error));
  };
  std::vector<std::string> moving;
  if (enabled) {
    if (auto missing = lacking(closure, folders.mods, folders.parked); !missing.empty()) {
      return std::unexpected(new_coded_error(ErrorCode::NotInstalled, join_ids(missing)));
    }
    for (const auto& each : closure) {
      if (!folders.mods.contains(each) && folders.parked.contains(each)) moving.push_back(each);
    }
  } else {
    auto set = dependents(components, id);
    const ComponentIndex index(components);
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
  PackageNames& from_names = enabled ? folders.parked : folders.mods;
  PackageNames& to_names = enabled ? folders.mods : folders.parked;
  MoveFolder& from_side = enabled ? parked_side : mods_side;
  MoveFolder& to_side = enabled ? mods_side : parked_side;
  {
    std::vector<std::string> names;
    for (const auto& each : moving) {
      auto files = from_names.find(each);
      if (files != from_names.end()) names.insert(names.end(), files->second.begin(), files->second.end());
    }
    if (auto noted = record.will_move(from_side.path(), names, to_side.path()); !noted) return fail(noted.error());
  }
  if (record.open()) {
    auto opened = fsx::PinnedFolder::open(context.state_dir, context.state_dir);
    if (!opened) return fail(opened.error());
    state = std::move(*opened);
    if (state->has_entry(manifest_name)) {
      std::string kept = fsx::free_name(*state, manifest_name, ".vrk-old");
      if (auto noted = record.will_set_aside(*state, manifest_name, kept); !noted) return fail(noted.error());
      if (::linkat(state->fd(), manifest_name.c_str(), state->fd(), kept.c_str(), 0) != 0) {
        return fail(io_error_at(errno, context.state_dir / kept));
      }
      kept_manifest = std::move(kept);
    } else if (auto noted = record.will_make(*state, manifest_name); !noted) {
      return fail(noted.error());
    }
  }
  mover.emplace(from_side, to_side);
  for (const auto& each : moving) {
    if (auto done = mover->move(each, from_names, to_names); !done) return fail(done.error());
    moved.push_back(each);
  }
  if (!recorded) {
    auto read = read_manifest(context.state_dir);
    if (!read) return fail(read.error());
    recorded = std::move(*read);
  }
  out.mods = owners_of(folders.mods, mods_dir, matcher);
  out.parked = owners_of(folders.parked, parked_dir, matcher);
  out.manifest = synced_manifest(std::move(*recorded), context.client, matcher.catalog(), out.mods, out.parked);
  if (auto written = write_manifest(context.state_dir, out.manifest); !written) return fail(written.error());
  if (auto committed = record.commit(); !committed) return fail(committed.error());
  // Done: what is left of it goes now, or with the next settling.
  if (state && !kept_manifest.empty() && ::unlinkat(state->fd(), kept_manifest.c_str(), 0) != 0) {
    log_warn(log_target::kPatchStage, io_error_at(errno, context.state_dir / kept_manifest).text());
    return out;
  }
  if (auto closed = record.close(); !closed) log_warn(log_target::kPatchStage, closed.error().text());
  return out;
}

}  // namespace

Result<const CatalogComponent*> require_component(const std::vector<CatalogComponent>& components, std::string_view id) {
  const CatalogComponent* component = find_component(components, id);
  if (component == nullptr) {
    return std::unexpected(new_coded_error(ErrorCode::UnknownComponent, fmt::format("unknown component {}", id)));
  }
  return component;
}

std::set<std::string> dependency_closure(const std::vector<CatalogComponent>& components, std::string_view id) {
  const ComponentIndex index(components);
  std::set<std::string> closure;
  std::vector<std::string> work{std::string(id)};
  while (!work.empty()) {
    std::string next = std::move(work.back());
    work.pop_back();
    const CatalogComponent* component = index.find(next);
    if (component == nullptr) continue;
    if (closure.insert(std::move(next)).second) {
      work.insert(work.end(), component->dependencies.begin(), component->dependencies.end());
    }
  }
  return closure;
}

Result<std::vector<std::string>> missing_closure_ids(const ClientContext& context, std::string_view id) {
  if (auto component = require_component(context.catalog->components, id); !component) {
    return std::unexpected(component.error());
  }
  const PackageMatcher matcher(*context.catalog);
  const auto folders = list_packages(context, matcher);
  if (!folders) return std::unexpected(folders.error());
  return lacking(dependency_closure(context.catalog->components, id), folders->mods, folders->parked);
}

namespace {

// toggle_dependencies of the id with that dependency closure.
std::set<std::string> closure_dependencies(const Catalog& catalog, const std::set<std::string>& closure) {
  auto needed = needed_dependencies(catalog, std::vector<std::string>(closure.begin(), closure.end()), {});
  return needed ? std::move(*needed) : std::set<std::string>();
}

}  // namespace

std::set<std::string> toggle_dependencies(const Catalog& catalog, std::string_view id) {
  return closure_dependencies(catalog, dependency_closure(catalog.components, id));
}

Status move_path(const fs::path& source, const fs::path& target) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), target.parent_path()));
  }
  return move_into_folder(source, target);
}

Result<std::vector<std::string>> toggle_component(const ClientContext& context, std::string_view id, bool enabled) {
  const PackageMatcher matcher(*context.catalog);
  // The folders are listed as a killed change's record leaves them.
  if (auto settled = fsx::settle_work_record(context.state_dir, context.client.path); !settled) return std::unexpected(settled.error());
  auto folders = list_packages(context, matcher);
  if (!folders) return std::unexpected(folders.error());
  const auto closure = enabled ? dependency_closure(context.catalog->components, id) : std::set<std::string>();
  auto toggled = toggle_listed(context, matcher, id, enabled, closure, *folders, std::nullopt);
  if (!toggled) return std::unexpected(toggled.error());
  return std::move(toggled->moved);
}

Result<OrderedJson> set_component_enabled(Manager& manager, const std::optional<fs::path>& client_path,
                                          const std::string& component_id, bool enabled) {
  // The toggle's context, folders and manifest, for the answer: nothing else changed them
  // unless libraries were installed after it.
  std::optional<ClientContext> toggled_context;
  std::optional<Toggled> toggled;
  {
    auto lock = lock_operation(manager);
    if (!lock) return std::unexpected(lock.error());
    auto context = open_supported_context(manager, client_path);
    if (!context) return std::unexpected(context.error());
    auto client_lock = lock_client(manager, context->client.path);
    if (!client_lock) return std::unexpected(client_lock.error());
    if (auto idle = ensure_game_not_running(context->client.path); !idle) return std::unexpected(idle.error());
    const PackageMatcher matcher(*context->catalog);
    // A killed change's record first: undoing it may put the manifest back.
    if (auto settled = fsx::settle_work_record(context->state_dir, context->client.path); !settled) return std::unexpected(settled.error());
    // Read once, for the rest of the settling (the older mods folder it records) and for
    // the toggle: that settling does not change it. A manifest that cannot be read fails
    // the command where the toggle would have read it.
    auto recorded = read_manifest(context->state_dir);
    const InstallManifest* readable = recorded && *recorded ? &**recorded : nullptr;
    if (auto settled = settle_client(context->client, context->state_dir, matcher, readable); !settled) {
      return std::unexpected(settled.error());
    }
    // Listed once for the missing ids, the moves, the manifest and the answer; listed again
    // only when packages of the release were applied in between.
    std::optional<FolderPackages> folders;
    std::set<std::string> closure;
    std::vector<std::string> missing;
    std::set<std::string> needed;
    if (enabled) {
      if (auto component = require_component(context->catalog->components, component_id); !component) {
        return std::unexpected(component.error());
      }
      auto listed = list_packages(*context, matcher);
      if (!listed) return std::unexpected(listed.error());
      folders = std::move(*listed);
      closure = dependency_closure(context->catalog->components, component_id);
      missing = lacking(closure, folders->mods, folders->parked);
      needed = closure_dependencies(*context->catalog, closure);
    }
    if (!recorded) return std::unexpected(recorded.error());
    // A library the user installed personally is never fetched: nothing is to be removed.
    auto fetched = fetch_dependencies(*manager.download_http, readable, context->client, *context->catalog, needed, {});
    if (!fetched) return std::unexpected(fetched.error());
    std::optional<std::optional<InstallManifest>> unchanged = std::move(*recorded);
    if (!missing.empty()) {
      if (auto added = release_packages(manager, *context, missing, *unchanged); !added) {
        return std::unexpected(added.error());
      }
      folders.reset();
      unchanged.reset();
    }
    // The game may have been started while the manifest was read and anything downloaded.
    if (auto idle = ensure_game_not_running(context->client.path); !idle) return std::unexpected(idle.error());
    if (!folders) {
      auto listed = list_packages(*context, matcher);
      if (!listed) return std::unexpected(listed.error());
      folders = std::move(*listed);
    }
    auto done = toggle_listed(*context, matcher, component_id, enabled, closure, *folders, std::move(unchanged));
    if (!done) return std::unexpected(done.error());
    if (!needed.empty()) {
      auto installed = install_dependencies(context->state_dir, context->client, *context->catalog, needed, *fetched);
      if (!installed) return std::unexpected(installed.error());
    } else {
      toggled = std::move(*done);
      toggled_context = std::move(*context);
    }
  }
  if (toggled) {
    auto view = build_installation_view(*toggled_context, toggled->manifest, toggled->mods, toggled->parked);
    if (!view) return std::unexpected(view.error());
    return serialize_installation(*view);
  }
  // Libraries were just installed: the folders are listed anew.
  auto context = open_context(manager, client_path);
  if (!context) return std::unexpected(context.error());
  auto view = build_installation_view(*context);
  if (!view) return std::unexpected(view.error());
  return serialize_installation(*view);
}

}  // namespace velkaro

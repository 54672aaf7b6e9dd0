/*
 * Plans and carries out the removal of a modpack from a game client, and decodes the request for
 * it. Planning gathers candidates from the manifest and the mods folder and keeps the plain, owned
 * files inside the client, deleting nothing. The run then holds the folders open, commits a record
 * of what will go, and only afterwards deletes. An error before the commit therefore leaves the
 * files in place, while a later one leaves the record for the next settling to finish.
 */
#include "snapshots/modpack_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/path_key.h"
#include "dependencies/dependency_files.h"
#include "deploy/manifest.h"
#include "deploy/removal_guard.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRequestName = "struct UninstallRequest";
constexpr std::string_view kRequestArray = "struct UninstallRequest with 3 elements";

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// An empty result means success; a string is the problem to report. Null is accepted here and
// leaves the path unset, whereas read_flag refuses null.
std::optional<std::string> read_client_path(const Json& value, UninstallRequest& out) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return invalid_type(value, "a string");
  out.client_path = fs::path(value.get<std::string>());
  return std::nullopt;
}

std::optional<std::string> read_flag(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

// lstat does not follow links, so a symbolic link to a regular file does not count. Neither does a
// path that cannot be examined.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Accepts an object, where missing keys keep their defaults and unknown ones are ignored, or an
// array read by position. [null, true] sets restore_snapshot and leaves the path and remove_config
// at their defaults. The first problem ends the reading.
std::expected<UninstallRequest, std::string> read_uninstall_request(const Json& value) {
  UninstallRequest request;
  std::optional<std::string> problem;
  if (value.is_object()) {
    if (auto it = value.find("clientPath"); it != value.end()) problem = read_client_path(*it, request);
    if (auto it = value.find("restoreSnapshot"); !problem && it != value.end()) problem = read_flag(*it, request.restore_snapshot);
    if (auto it = value.find("removeConfig"); !problem && it != value.end()) problem = read_flag(*it, request.remove_config);
  } else if (value.is_array()) {
    // One to three elements are allowed, the trailing flags being optional, so the indexing below
    // stays in range.
    if (value.empty() || value.size() > 3) {
      return std::unexpected(fmt::format("invalid length {}, expected {}", value.size(), kRequestArray));
    }
    problem = read_client_path(value[0], request);
    if (!problem && value.size() > 1) problem = read_flag(value[1], request.restore_snapshot);
    if (!problem && value.size() > 2) problem = read_flag(value[2], request.remove_config);
  } else {
    problem = invalid_type(value, kRequestName);
  }
  if (problem) return std::unexpected(*problem);
  return request;
}

namespace {

// The entry's folder held inside the client, with the entry's name; none when that folder
// lies elsewhere or is missing.
struct HeldEntry {
  fsx::PinnedFolder folder;
  std::string name;
};

// There are three outcomes: an error, an empty optional when there is nothing to act on, and a
// held folder. Callers have to test both layers before using the entry.
Result<std::optional<HeldEntry>> hold_inside_client(const fs::path& path, const fs::path& client_folder) {
  if (auto ok = fsx::check_removable_path(path); !ok) return std::unexpected(ok.error());
  // The folder is held from the test on, so a link swapped in afterwards cannot move the
  // removal out of the client.
  auto folder = fsx::PinnedFolder::open(path.parent_path(), client_folder);
  if (!folder) {
    // A folder outside the client or a missing one means there is nothing to remove, so the entry
    // is skipped. Other failures, such as denied access, are passed on and stop the removal.
    if (error_code(folder.error()) == ErrorCode::InvalidPath) return std::optional<HeldEntry>();
    int e = folder.error().sys_errno();
    if (e == ENOENT || e == ENOTDIR) return std::optional<HeldEntry>();
    return std::unexpected(folder.error());
  }
  return std::optional<HeldEntry>(HeldEntry{std::move(*folder), path.filename().native()});
}

// The same test as is_plain_file, made relative to the open folder. Renaming or replacing a folder
// on the path in the meantime does not change where it looks.
bool is_plain_file_in(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Succeeds without doing anything when the entry's folder is missing or lies outside the client.
Status remove_inside_client(const fs::path& path, const fs::path& client_folder) {
  auto held = hold_inside_client(path, client_folder);
  if (!held) return std::unexpected(held.error());
  if (!*held) return {};
  return (*held)->folder.remove((*held)->name);
}

// The listing is made through the held folder, which then moves into the result together with the
// name, so the later removal works on the same folder.
Result<std::optional<ListedInside>> list_inside_client(const fs::path& path, const fs::path& client_folder) {
  auto held = hold_inside_client(path, client_folder);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<ListedInside>();
  auto listed = fsx::ListedRemoval::list_in((*held)->folder, (*held)->name);
  if (!listed) return std::unexpected(listed.error());
  return std::optional<ListedInside>(ListedInside{std::move((*held)->folder), std::move(*listed), std::move((*held)->name)});
}

// Reads and lists only, so a failure here leaves the disk unchanged. The configs member is not
// set; a caller that wants those removed fills it in before the run.
Result<ModpackRemoval> plan_modpack_removal(const fs::path& state_dir, const GameClient& client,
                                            const Catalog& matcher) {
  ModpackRemoval plan;
  auto manifest = read_manifest(state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  // Without a manifest the candidates come from the mods folder alone. The list is copied because
  // the manifest itself is moved into the plan further down.
  std::vector<fs::path> candidates = *manifest ? (**manifest).files : std::vector<fs::path>{};
  // A mods folder that cannot be listed fails the removal before anything goes.
  auto listed = fsx::list_files(client.mods_dir);
  if (!listed) return std::unexpected(listed.error());
  for (auto& file : *listed) candidates.push_back(std::move(file));

  ClientRemovalGuard inside(client.path);
  if (*manifest) {
    InstallManifest& m = **manifest;
    for (const auto& entry : m.dependencies) {
      // Dependencies marked as the user's keep their file, their notice and their manifest entry.
      if (entry.user) continue;
      // The manifest may record another mods folder than the client has now, so both are searched.
      // When they are the same folder, the same_path test below drops the second hit.
      for (const fs::path* folder : {&client.mods_dir, static_cast<const fs::path*>(&m.mods)}) {
        if (!folder->is_absolute()) continue;
        auto file = find_intact_dependency_file(*folder, entry);
        // A recorded folder counts only inside the client.
        if (!file || !inside.allows(*file)) continue;
        if (std::any_of(plan.libraries.begin(), plan.libraries.end(), [&](const fs::path& p) { return same_path(p, *file); })) {
          continue;
        }
        plan.libraries.push_back(*file);
      }
      // The name comes from the manifest, so it is checked before it is joined to the notices
      // path. A refused name fails the whole plan instead of skipping the entry.
      if (auto name = fsx::check_file_name(entry.file); !name) return std::unexpected(name.error());
      // Notices live in the state folder, so that folder is the boundary here and not the client.
      auto notice = list_inside_client(state_dir / "notices" / entry.file, state_dir);
      if (!notice) return std::unexpected(notice.error());
      if (*notice) plan.notices.push_back(std::move(**notice));
    }
    // Has to follow the loop, which still needs the entries erased here. What remains is the
    // manifest the run writes back, listing only the user's dependencies.
    std::erase_if(m.dependencies, [](const ManifestDependency& d) { return !d.user; });
    plan.manifest = std::move(m);
  }

  PackageMatcher owned(matcher);
  for (auto& path : candidates) {
    if (!is_plain_file(path) || !inside.allows(path)) continue;
    // The lossy conversion serves only the ownership match; the plan keeps the path in its native
    // bytes.
    if (!owned.is_owned_file(utf8_lossy(path.filename().native()))) continue;
    // A library file met again among the mods folder's files.
    if (std::any_of(plan.libraries.begin(), plan.libraries.end(), [&](const fs::path& p) { return same_path(p, path); })) {
      continue;
    }
    // A file named by the manifest and found again in the mods folder is planned once.
    if (std::any_of(plan.packages.begin(), plan.packages.end(), [&](const fs::path& p) { return p == path; })) continue;
    plan.packages.push_back(std::move(path));
  }
  auto parked = fsx::ListedRemoval::list(state_dir / kParkedFolderName);
  if (!parked) return std::unexpected(parked.error());
  plan.parked = std::move(*parked);
  return plan;
}

Result<std::vector<fs::path>> run_modpack_removal(const ModpackRemoval& plan, const fs::path& state_dir,
                                                  const GameClient& client) {
  // Every file is held and the whole removal on record before the first entry goes:
  // begun, it is finished, by the next settling after a kill or an error. One handle a
  // folder, however many packages it holds.
  struct Held {
    fs::path path;
    std::shared_ptr<const fsx::PinnedFolder> folder;
    std::string name;
  };
  std::vector<std::shared_ptr<const fsx::PinnedFolder>> folders;
  // Files in the same folder share one handle: fifty packages in the mods folder open it once. The
  // shortcut bypasses hold_inside_client, so it has to repeat the check_removable_path call made
  // there.
  auto hold = [&](const fs::path& path) -> Result<std::optional<Held>> {
    for (const auto& folder : folders) {
      if (folder->path() != path.parent_path()) continue;
      if (auto ok = fsx::check_removable_path(path); !ok) return std::unexpected(ok.error());
      return Held{path, folder, path.filename().native()};
    }
    auto held = hold_inside_client(path, client.path);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::optional<Held>();
    folders.push_back(std::make_shared<const fsx::PinnedFolder>(std::move((*held)->folder)));
    return Held{path, folders.back(), std::move((*held)->name)};
  };
  std::vector<Held> libraries, packages;
  for (auto [paths, into] : {std::pair{&plan.libraries, &libraries}, std::pair{&plan.packages, &packages}}) {
    for (const auto& path : *paths) {
      auto held = hold(path);
      if (!held) return std::unexpected(held.error());
      // A package must still be a plain file when seen through its held folder; one that has
      // vanished or become a link since planning is left out. For a library it is enough that its
      // folder could be held.
      if (*held && (into == &libraries || is_plain_file_in(*(*held)->folder, (*held)->name))) {
        into->push_back(std::move(**held));
      }
    }
  }
  std::optional<fsx::PinnedFolder> state;
  // The state folder is opened only when something is parked, so `state` also tells the later
  // steps whether there is a parked folder to remove.
  if (!plan.parked.empty()) {
    auto opened = fsx::PinnedFolder::open(state_dir, state_dir);
    if (!opened) return std::unexpected(opened.error());
    state = std::move(*opened);
  }

  fsx::WorkRecord record(state_dir, client.path);
  // Called on the spot, so the first failing step returns its status at once. The commit comes
  // last, after all names have been entered.
  auto noted = [&]() -> Status {
    for (const auto* held : {&libraries, &packages}) {
      for (const auto& h : *held) {
        if (auto r = record.will_remove(*h.folder, {h.name}); !r) return r;
      }
    }
    for (const auto& notice : plan.notices) {
      if (auto r = record.will_remove(notice.folder, {notice.name}); !r) return r;
    }
    if (state) {
      if (auto r = record.will_remove(*state, {std::string(kParkedFolderName)}); !r) return r;
    }
    if (plan.configs) {
      if (auto r = record.will_remove(plan.configs->folder, {plan.configs->name}); !r) return r;
    }
    return record.commit();
  }();
  // Nothing has been deleted yet, so the record is closed and not left for settling. A failure to
  // close it is ignored in favour of the first error.
  if (!noted) {
    (void)record.close();
    return std::unexpected(noted.error());
  }

  // A failure from here on keeps the record: the next settling removes the rest.
  std::vector<fs::path> removed;
  for (const auto& h : libraries) {
    if (auto r = h.folder->remove(h.name); !r) return std::unexpected(r.error());
    removed.push_back(h.path);
  }
  for (const auto& notice : plan.notices) {
    if (auto r = notice.remove(); !r) return std::unexpected(r.error());
  }
  // Written after the libraries and notices are gone: if one of those removals fails, the manifest
  // on disk still lists their entries.
  if (plan.manifest) {
    if (auto w = write_manifest(state_dir, *plan.manifest); !w) return std::unexpected(w.error());
  }
  for (const auto& h : packages) {
    // Tested again right before the removal, since the entry may have changed after it was held. A
    // skipped package is not reported as removed.
    if (!is_plain_file_in(*h.folder, h.name)) continue;
    if (auto r = h.folder->remove(h.name); !r) return std::unexpected(r.error());
    removed.push_back(h.path);
  }
  if (state) {
    if (auto r = plan.parked.remove(); !r) return std::unexpected(r.error());
  }
  if (plan.configs) {
    if (auto r = plan.configs->remove(); !r) return std::unexpected(r.error());
  }
  // Left behind, the record is settled by the next change, and finds nothing to remove.
  if (auto closed = record.close(); !closed) log_warn(log_target::kInstall, closed.error().text());
  // Holds the paths of libraries and packages only; notices, the parked folder and configs are
  // removed without being listed.
  return removed;
}

// Plans and runs in one go, which leaves configs in place. A caller that needs them removed has to
// take the two steps itself.
Result<std::vector<fs::path>> remove_modpack_files(const fs::path& state_dir, const GameClient& client,
                                                   const Catalog& matcher) {
  auto plan = plan_modpack_removal(state_dir, client, matcher);
  if (!plan) return std::unexpected(plan.error());
  return run_modpack_removal(*plan, state_dir, client);
}

}  // namespace velkaro

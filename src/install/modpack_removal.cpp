/*
 * Takes the mod pack out of a client in two steps. plan_modpack_removal reads the manifest and the
 * mods folder and decides what goes, without changing anything; set_aside_modpack then moves the
 * named entries onto a work record through held folders and rewrites the manifest.
 * remove_modpack_files joins the two, running the second step inside the record's change so that a
 * failure there is the record's to undo. The request reader and modpack_entries, a test for single
 * entries, serve the callers of an uninstall.
 */
#include "install/modpack_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/path_key.h"
#include "dependencies/dependency_files.h"
#include "deploy/change_steps.h"
#include "deploy/manifest.h"
#include "deploy/removal_guard.h"
#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "fsx/root_folders.h"
#include "log/log.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUninstallRequestName = "struct UninstallRequest";
constexpr std::string_view kUninstallRequestArray = "struct UninstallRequest with 3 elements";

std::optional<std::string> read_client_path(const Json& value, UninstallRequest& out) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return invalid_json_type(value, "a string");
  out.client_path = fs::path(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

std::expected<UninstallRequest, std::string> read_uninstall_request(const Json& value) {
  UninstallRequest request;
  std::optional<std::string> problem;
  if (value.is_object()) {
    if (auto it = value.find("clientPath"); it != value.end()) problem = read_client_path(*it, request);
    // Later keys are read only while no problem is set, so the first one is reported: with both
    // clientPath and removeConfig malformed, the answer is about clientPath.
    if (auto it = value.find("restoreSnapshot"); !problem && it != value.end()) problem = read_json_flag(*it, request.restore_snapshot);
    if (auto it = value.find("removeConfig"); !problem && it != value.end()) problem = read_json_flag(*it, request.remove_config);
  } else if (value.is_array()) {
    // [null] is the shortest form accepted: no client path, and both flags left false.
    if (value.empty() || value.size() > 3) {
      return std::unexpected(fmt::format("invalid length {}, expected {}", value.size(), kUninstallRequestArray));
    }
    problem = read_client_path(value[0], request);
    if (!problem && value.size() > 1) problem = read_json_flag(value[1], request.restore_snapshot);
    if (!problem && value.size() > 2) problem = read_json_flag(value[2], request.remove_config);
  } else {
    problem = invalid_json_type(value, kUninstallRequestName);
  }
  if (problem) return std::unexpected(*problem);
  return request;
}

namespace {

// Each folder of the entries held once, where it lies inside its root; an entry whose
// folder lies elsewhere or is missing is passed over.
class HeldFolders {
 public:
  // A null pointer in a successful result means the entry is to be passed over. An error is kept
  // for paths that may not be removed and for folders that fail to open for another reason than
  // being missing or outside the root.
  Result<const fsx::PinnedFolder*> of(const fs::path& path, const fs::path& root) {
    if (auto ok = fsx::check_removable_path(path); !ok) return std::unexpected(ok.error());
    const fs::path folder = path.parent_path();
    for (const auto& [at, held] : folders_) {
      if (at == folder) return held.get();
    }
    auto opened = fsx::PinnedFolder::open(folder, root);
    if (!opened) {
      int e = opened.error().sys_errno();
      if (error_code(opened.error()) == ErrorCode::InvalidPath || fsx::is_missing(e)) {
        return static_cast<const fsx::PinnedFolder*>(nullptr);
      }
      return std::unexpected(opened.error());
    }
    folders_.emplace_back(folder, std::make_unique<fsx::PinnedFolder>(std::move(*opened)));
    return folders_.back().second.get();
  }

 private:
  // Held by pointer so that a PinnedFolder keeps its address when the vector grows:
  // set_aside_modpack stores and compares these addresses while more folders are added.
  std::vector<std::pair<fs::path, std::unique_ptr<fsx::PinnedFolder>>> folders_;
};

// Looks the name up in the folder already held, so the folder's path is not resolved a second
// time. A link is not followed and so does not count as a plain file.
bool is_plain_file_in(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<ModpackRemoval> plan_modpack_removal(const fs::path& state_dir, const GameClient& client,
                                            const Catalog& matcher) {
  ModpackRemoval plan;
  auto manifest = read_manifest(state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  // Copied, since the manifest itself is moved into the plan further down. Recorded files and
  // listed ones overlap; the last loop drops the repeats.
  std::vector<fs::path> candidates = *manifest ? (**manifest).files : std::vector<fs::path>{};
  // A mods folder that cannot be listed fails the removal before anything goes.
  auto listed = fsx::list_files(client.mods_dir);
  if (!listed) return std::unexpected(listed.error());
  for (auto& file : *listed) candidates.push_back(std::move(file));

  ClientRemovalGuard inside(client.path);
  if (*manifest) {
    InstallManifest& m = **manifest;
    for (const auto& entry : m.dependencies) {
      if (entry.user) continue;
      // The manifest may name another mods folder than the client's present one, so both are
      // searched. When they are the same, the second pass finds the same file and the same_path
      // check below drops it.
      for (const fs::path* folder : {&client.mods_dir, static_cast<const fs::path*>(&m.mods)}) {
        if (!folder->is_absolute()) continue;
        auto found = find_intact_dependency_file(*folder, entry);
        if (!found) return std::unexpected(found.error());
        const std::optional<fs::path>& file = *found;
        // A recorded folder counts only inside the client.
        if (!file || !inside.allows(*file)) continue;
        if (std::any_of(plan.libraries.begin(), plan.libraries.end(), [&](const fs::path& p) { return same_path(p, *file); })) {
          continue;
        }
        plan.libraries.push_back(*file);
      }
      // The recorded name becomes part of a path in the state folder, so a bad one fails the whole
      // plan. The notice is planned even when no intact library file was found.
      if (auto name = fsx::check_file_name(entry.file); !name) return std::unexpected(name.error());
      plan.notices.push_back(state_dir / fsx::kNoticesFolder / entry.file);
    }
    // Entries marked as the user's stay recorded. This has to follow the loop above, which needs
    // the entries erased here.
    std::erase_if(m.dependencies, [](const ManifestDependency& d) { return !d.user; });
    plan.manifest = std::move(m);
  }

  PackageMatcher owned(matcher);
  for (auto& path : candidates) {
    if (!fsx::is_plain_file(path) || !inside.allows(path)) continue;
    // Being recorded in the manifest is not enough to be removed: the file name must also be one
    // the catalog's matcher owns.
    if (!owned.is_owned_file(utf8_lossy(path.filename().native()))) continue;
    // A library file met again among the mods folder's files.
    if (std::any_of(plan.libraries.begin(), plan.libraries.end(), [&](const fs::path& p) { return same_path(p, path); })) {
      continue;
    }
    if (std::any_of(plan.packages.begin(), plan.packages.end(), [&](const fs::path& p) { return p == path; })) continue;
    plan.packages.push_back(std::move(path));
  }
  return plan;
}

Result<std::vector<fs::path>> set_aside_modpack(const ModpackRemoval& plan, const fs::path& state_dir,
                                                const GameClient& client, recovery::WorkRecord& record,
                                                std::vector<AppError>& unchangeable) {
  HeldFolders folders;
  std::vector<fs::path> removed;
  // The entries of one folder go to the record at once, in the order of the plan.
  std::vector<std::pair<const fsx::PinnedFolder*, std::vector<std::string>>> batches;
  // Queues one entry; nothing moves yet. files_only is true for libraries and packages, which must
  // be plain files and are reported to the caller. Notices, the parked folder and the
  // configuration go whole and are not reported. An entry that is already gone is skipped without
  // an error.
  auto add = [&](const fs::path& path, const fs::path& root, bool files_only) -> Status {
    auto folder = folders.of(path, root);
    if (!folder) return std::unexpected(folder.error());
    if (*folder == nullptr) return {};
    const std::string name = path.filename().native();
    if (files_only && !is_plain_file_in(**folder, name)) return {};
    if (!(*folder)->has_entry(name)) return {};
    // Only neighbours share a batch, which keeps the plan's order: libraries in the mods folder,
    // then notices, then packages in the mods folder make three batches, not two.
    if (batches.empty() || batches.back().first != *folder) batches.push_back({*folder, {}});
    batches.back().second.push_back(name);
    // Noted when queued, before the record has set anything aside, so the list has to be read
    // together with `unchangeable`.
    if (files_only) removed.push_back(path);
    return {};
  };
  for (const auto& path : plan.libraries) {
    if (auto r = add(path, client.path, true); !r) return std::unexpected(r.error());
  }
  for (const auto& path : plan.notices) {
    if (auto r = add(path, state_dir, false); !r) return std::unexpected(r.error());
  }
  for (const auto& path : plan.packages) {
    if (auto r = add(path, client.path, true); !r) return std::unexpected(r.error());
  }
  if (auto r = add(state_dir / kParkedFolderName, state_dir, false); !r) return std::unexpected(r.error());
  if (plan.configs) {
    if (auto r = add(*plan.configs, client.path, false); !r) return std::unexpected(r.error());
  }
  // An entry that may not be changed stays: the rest of the mod pack goes all the same.
  for (const auto& [folder, names] : batches) {
    if (auto aside = record.set_aside(*folder, names, &unchangeable); !aside) return std::unexpected(aside.error());
  }
  if (plan.manifest) {
    if (auto written = write_client_records(state_dir, *plan.manifest, nullptr, record); !written) {
      return std::unexpected(written.error());
    }
  }
  return removed;
}

// The manifest is read once, here, so the returned test still knows the library names after a
// removal has dropped them from the manifest. If it cannot be read, the test goes by the catalog
// alone.
recovery::TakenOut modpack_entries(const ClientContext& context) {
  auto owned = std::make_shared<const PackageMatcher>(*context.catalog);
  std::vector<std::string> libraries;
  if (auto manifest = read_manifest(context.state_dir); manifest && *manifest) {
    for (const auto& entry : (**manifest).dependencies) {
      if (!entry.user) libraries.push_back(entry.file);
    }
  }
  // Captures by value, so the test does not depend on the context's lifetime. Library names must
  // match exactly.
  return [catalog = context.catalog, owned, libraries](const fs::path& entry) {
    const std::string name = entry.filename().native();
    return owned->is_owned_file(utf8_lossy(name)) ||
           std::find(libraries.begin(), libraries.end(), name) != libraries.end();
  };
}

Result<std::vector<fs::path>> remove_modpack_files(const fs::path& state_dir, const GameClient& client,
                                                   const Catalog& matcher, bool drop_state_folder,
                                                   recovery::WorkRecord& record) {
  auto plan = plan_modpack_removal(state_dir, client, matcher);
  if (!plan) return std::unexpected(plan.error());
  std::vector<fs::path> removed;
  std::vector<AppError> unchangeable;
  // The plan was made before this point, so a folder that cannot be listed ends the call without
  // starting the change.
  auto done = record.run([&]() -> Status {
    auto aside = set_aside_modpack(*plan, state_dir, client, record, unchangeable);
    if (!aside) return std::unexpected(aside.error());
    removed = std::move(*aside);
    return drop_state_folder ? record.will_drop_state_folder() : Status{};
  });
  if (!done) return std::unexpected(done.error());
  // The rest is out; what stays is no success.
  if (!unchangeable.empty()) return std::unexpected(std::move(unchangeable.front()));
  return removed;
}

}  // namespace velkaro

#include "snapshots/snapshot_restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "deploy/ini.h"
#include "deploy/change_steps.h"
#include "deploy/manifest.h"
#include "deploy/staging.h"
#include "durable/durable.h"
#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "log/log.h"
#include "recovery/folder_swap.h"
#include "snapshots/snapshot_copy.h"
#include "snapshots/snapshot_take.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

using fsx::kAsideSuffix;
using fsx::kFreshSuffix;
using fsx::kStagedSuffix;
using Folder = std::shared_ptr<const fsx::PinnedFolder>;

struct EntryState {
  bool exists = false;
  bool folder = false;
};

Result<EntryState> entry_state(const fsx::PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryState{};
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  return EntryState{true, S_ISDIR(st.st_mode)};
}

// The files of the folder (no folders, no links) whose names the matcher owns.
Result<std::vector<std::string>> owned_files(const fsx::PinnedFolder& folder, const PackageMatcher& matcher) {
  auto names = folder.entry_names();
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  for (auto& name : *names) {
    if (!matcher.is_owned_file(utf8_lossy(name))) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_error_at(errno, folder.path() / name));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) out.push_back(std::move(name));
  }
  return out;
}

Status renamed(int fd, const std::string& from, const std::string& to, const fs::path& folder, unsigned flags = 0) {
  if (::renameat2(fd, from.c_str(), fd, to.c_str(), flags) != 0) return std::unexpected(io_error_at(errno, folder / to));
  return {};
}

// What one restore does, every step on its work record before it is made, so that a
// failure (or a kill) is taken back by the record's undo.
struct Restore {
  const SnapshotRestoreRequest& request;
  const PackageMatcher& matcher;
  recovery::WorkRecord& record;
  // The names this restore put something under already, by folder.
  std::set<std::pair<fs::path, std::string>> placed_names;
  // The components the snapshot's manifest recorded, where the snapshot says.
  std::optional<std::vector<std::string>> components;
  // The durable documents of the restored configuration folder, for their roaming
  // copies, which are written once nothing can fail any more.
  struct Document {
    std::string name;
    std::string bytes;
    double saved_at;
  };
  std::vector<Document> documents;

  bool placed(const fsx::PinnedFolder& folder, const std::string& name) const {
    return placed_names.contains({folder.path(), name});
  }

  // The snapshot's owned packages come in first, each staged and compared with its
  // source, then renamed over a package of the same name (kept aside through a second
  // link, so the name never stands empty); only then are the current packages that the
  // snapshot does not hold set aside. Without a source the current packages just go.
  Status packages(const fsx::PinnedFolder* source) {
    const GameClient& client = request.client;
    Folder folder;
    std::vector<std::string> incoming;
    if (source != nullptr) {
      auto names = owned_files(*source, matcher);
      if (!names) return std::unexpected(names.error());
      incoming = std::move(*names);
      auto made = make_folder_recorded(client.mods_dir, client.path, record);
      if (!made) return std::unexpected(made.error());
      folder = std::move(*made);
    } else {
      auto there = fsx::PinnedFolder::open(client.mods_dir, client.path);
      if (!there) {
        // No mods folder: no packages to take away.
        int e = there.error().sys_errno();
        if (fsx::is_missing(e)) return {};
        return std::unexpected(there.error());
      }
      folder = std::make_shared<const fsx::PinnedFolder>(std::move(*there));
    }
    auto current = owned_files(*folder, matcher);
    if (!current) return std::unexpected(current.error());
    std::vector<std::string> parts = fsx::free_names(*folder, incoming, kStagedSuffix);
    if (!incoming.empty()) {
      // Each with its identity field, filled the moment its copy is made.
      if (auto noted = record.will_stage_identified(folder->path(), parts); !noted) return noted;
      std::vector<std::string> noted_names = parts;
      auto note = [&](const std::string& part) {
        noted_names.push_back(part);
        return record.will_stage_identified(folder->path(), {part});
      };
      auto lost = [&](const std::string& part) { return record.will_not_make(folder->path(), part); };
      const fsx::NameStep fill = record.fill_step(*folder);
      // Called one copy at a time.
      std::unordered_set<std::string> filled;
      const fsx::NameStep made = [&](const std::string& part) -> Status {
        auto r = fill(part);
        if (r) filled.insert(part);
        return r;
      };
      if (auto r = fsx::stage_files_verified_into(*source, incoming, *folder, parts, note, lost, made); !r) {
        // Whatever holds a name the staging never came to, or one it freed again, is not
        // the change's. A copy whose removal failed still stands under its name: it stays
        // on the record, for the undo (or a later settling) to take out while it is the
        // file the record names.
        std::vector<std::string> unmade;
        for (const auto& name : noted_names) {
          struct stat st {};
          const bool gone = ::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
          if (!filled.contains(name) || gone) unmade.push_back(name);
        }
        (void)record.will_not_make(folder->path(), unmade);
        return r;
      }
    }
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      if (auto r = place(*folder, incoming[i], parts[i]); !r) return r;
    }
    std::unordered_set<std::string> kept(incoming.begin(), incoming.end());
    for (const auto& name : *current) {
      if (kept.contains(name) || placed(*folder, name)) continue;
      if (auto r = record.set_aside(*folder, name); !r) return std::unexpected(r.error());
    }
    return {};
  }

  // One staged package onto its name.
  Status place(const fsx::PinnedFolder& folder, const std::string& name, const std::string& part) {
    const int fd = folder.fd();
    const fs::path& at = folder.path();
    auto there = entry_state(folder, name);
    if (!there) return std::unexpected(there.error());
    if (!there->exists || placed(folder, name)) {
      // Where this restore put something already, its newer copy takes the name: the
      // undo removes each of the two only while it is there.
      if (auto noted = record.will_make(folder, part, name); !noted) return noted;
      if (auto r = renamed(fd, part, name, at, there->exists ? 0 : RENAME_NOREPLACE); !r) return r;
      placed_names.emplace(at, name);
      return {};
    }
    std::string aside = fsx::free_name(folder, name, kAsideSuffix);
    if (auto noted = record.will_set_aside(folder, name, aside); !noted) return noted;
    if (there->folder || ::linkat(fd, name.c_str(), fd, aside.c_str(), 0) != 0) {
      // No second link here (a folder, or a file system without them): moved aside.
      if (auto r = renamed(fd, name, aside, at, RENAME_NOREPLACE); !r) return r;
    }
    if (auto noted = record.will_make(folder, part, name); !noted) return noted;
    if (auto r = renamed(fd, part, name, at); !r) return r;
    placed_names.emplace(at, name);
    return {};
  }

  // The folder `name` of `parent` replaced by a copy of the source: the copy is made
  // beside it (and `finish` run on it), then the two are swapped in one step where the
  // file system can. What the copy holds is on the record before it stands under the
  // name, so that an undo takes out only that.
  Status replace_folder(const fsx::PinnedFolder& source, const fsx::PinnedFolder& parent, const std::string& name,
                        const std::function<Status(const fsx::PinnedFolder&)>& finish = {}) {
    return recovery::swap_in_folder(
        parent, name,
        [&](const fsx::PinnedFolder& fresh) -> Status {
          const fsx::EntrySteps steps = record.entry_steps();
          if (auto copied = fsx::copy_tree(source, fresh, &steps); !copied) return std::unexpected(copied.error());
          return finish ? finish(fresh) : Status{};
        },
        record);
  }

  // The folder `name` of `parent` goes: set aside until the restore is through.
  Status remove_folder(const fs::path& parent_path, const fs::path& root, const std::string& name) {
    auto parent = fsx::PinnedFolder::open(parent_path, root);
    if (!parent) {
      int e = parent.error().sys_errno();
      if (fsx::is_missing(e)) return {};
      return std::unexpected(parent.error());
    }
    if (auto ok = fsx::check_removable_path(parent->path() / name); !ok) return ok;
    if (auto r = record.set_aside(*parent, name); !r) return std::unexpected(r.error());
    return {};
  }

  // The durable documents of the restored configuration folder get a new saved-at stamp
  // there, so that a later load_durable prefers them to their older roaming copies. Read
  // once through the held folder, never through a link there, and written through it.
  Status stamp_configs(const fsx::PinnedFolder& folder) {
    const fs::path configs = fsx::descriptor_path(folder.fd());
    for (std::string_view name : kDurableConfigNames) {
      // What is missing, no regular file or no JSON is passed over; a file that cannot be
      // read fails the restore, which would otherwise leave its older roaming copy to win.
      auto bytes = folder.read_file(std::string(name), fsx::kDocumentReadLimit);
      if (!bytes && is_read_failure(bytes.error())) return std::unexpected(bytes.error());
      if (!bytes || !json_document_of(*bytes)) continue;
      double saved_at = fsx::now_unix_seconds();
      // Rewritten in the copy by the atomic writer: on the record by name first.
      if (auto noted = record.will_stage(folder, {std::string(name), std::string(kSavedAtIndexName)}); !noted) return noted;
      if (auto r = write_durable_file(configs, name, *bytes, saved_at); !r) return r;
      documents.push_back({std::string(name), std::move(*bytes), saved_at});
    }
    return {};
  }

  Status configs(const fsx::PinnedFolder& from) {
    const GameClient& client = request.client;
    fs::path configs = modpack_config_dir(client.path);
    // A link on the way that leads out of the client is not followed to replace a folder there.
    auto refuse = [&] {
      return std::unexpected(
          new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to delete {}", display_path(configs))));
    };
    if (!lands_inside(configs, client.path)) return refuse();
    auto parent = make_folder_recorded(configs.parent_path(), client.path, record);
    if (!parent) return error_code(parent.error()) == ErrorCode::InvalidPath ? refuse() : std::unexpected(parent.error());
    // Stamped in the copy before it stands under the name.
    return replace_folder(from, **parent, configs.filename().native(),
                          [&](const fsx::PinnedFolder& copy) { return stamp_configs(copy); });
  }

  Status missing_entries(const fsx::PinnedFolder& parent, const std::string& name, const fs::path& target) {
    auto source = part_folder(parent, name);
    if (!source) return std::unexpected(source.error());
    if (!*source) return {};
    return copy_missing_entries(**source, target, request.client.path, record);
  }

  // The part's folder in the snapshot; none when it is missing, not a folder or a link.
  static Result<std::optional<fsx::PinnedFolder>> part_folder(const fsx::PinnedFolder& snapshot, const std::string& name) {
    auto folder = snapshot.open_folder(name);
    if (folder) return std::optional<fsx::PinnedFolder>(std::move(*folder));
    int e = folder.error().sys_errno();
    if (fsx::is_missing(e) || e == ELOOP) return std::optional<fsx::PinnedFolder>();
    return std::unexpected(folder.error());
  }

  Status part(const fsx::PinnedFolder& snapshot, const SnapshotPart& part) {
    const GameClient& client = request.client;
    auto source = part_folder(snapshot, part.name);
    if (!source) return std::unexpected(source.error());
    const fsx::PinnedFolder* from = *source ? &**source : nullptr;
    if (part.name == "mods") {
      if (!part.existed) return {};
      if (auto r = packages(from); !r) return r;
      return missing_entries(snapshot, part.name, client.mods_dir);
    }
    if (part.name == "res_mods") {
      if (!part.existed) return {};
      return missing_entries(snapshot, part.name, client.res_mods_dir);
    }
    if (part.name == "modpack") {
      // A snapshot of a client without packages takes the current ones away too.
      return packages(part.existed ? from : nullptr);
    }
    if (part.name == "disabled") {
      if (!part.existed || from == nullptr) {
        return remove_folder(request.state_dir, request.state_dir, std::string(kParkedFolderName));
      }
      auto state = fsx::PinnedFolder::open(request.state_dir, request.state_dir);
      if (!state) return std::unexpected(state.error());
      return replace_folder(*from, *state, std::string(kParkedFolderName));
    }
    if (part.name == "configs") {
      if (!part.existed || from == nullptr) return {};
      return configs(*from);
    }
    if (part.name == "removed") {
      if (from == nullptr) return {};
      if (auto r = missing_entries(*from, "mods", client.mods_dir); !r) return r;
      return missing_entries(*from, "res_mods", client.res_mods_dir);
    }
    return {};
  }

  // The manifest read before the restore, with the snapshot's version and the components
  // its manifest recorded, rebuilt from the restored folders. A component recorded then
  // whose package was missing stays recorded, so that it reads as missing again; a
  // snapshot that does not say which components were recorded keeps only those the
  // folders hold, nothing the restore took away.
  Status manifest(InstallManifest manifest, const std::string& version) {
    if (!version.empty()) manifest.modpack = version;
    if (components) manifest.components = *components;
    auto mods = owner_index(request.client.mods_dir, matcher);
    if (!mods) return std::unexpected(mods.error());
    auto parked = owner_index(request.state_dir / kParkedFolderName, matcher);
    if (!parked) return std::unexpected(parked.error());
    InstallManifest m = synced_manifest(std::move(manifest), request.client, request.catalog, *mods, *parked);
    if (!components) drop_components_without_packages(m, *mods, *parked);
    // The manifest as it was keeps a second name until the restore is through: the undo
    // renames it back, which a full disk still allows.
    return write_client_records(request.state_dir, m, nullptr, record);
  }

  // Once the change is through: the roaming copies of the restored documents (a failure
  // there only logged, as for any save).
  void copy_documents() {
    if (documents.empty()) return;
    auto copies = lock_copies(request.roaming_root, kCopiesLockWait);
    if (!copies) {
      log_warn(log_target::kDurable, fmt::format("durable copies: {}", copies.error().text()));
      return;
    }
    if (auto settled = settle_roaming_activation_before_write(request.roaming_root); !settled) {
      // Left waiting, the record would write its older documents over these later.
      log_warn(log_target::kDurable, fmt::format("durable copies: {}", settled.error().text()));
      return;
    }
    for (const Document& doc : documents) {
      if (auto r = write_durable_file(request.roaming_root, doc.name, doc.bytes, doc.saved_at); !r) {
        log_warn(log_target::kDurable, fmt::format("durable copy of {}: {}", doc.name, r.error().text()));
      }
    }
  }
};

}  // namespace

Result<fs::path> snapshot_dir(const fs::path& state_dir, std::string_view id) {
  auto missing = [&] {
    return std::unexpected(new_coded_error(ErrorCode::SnapshotMissing, fmt::format("no snapshot {}", utf8_lossy(id))));
  };
  if (!is_snapshot_id(id)) return missing();
  fs::path folder = state_dir / kBackupsFolderName / std::string(id);
  // A link in place of the snapshot folder is no snapshot of this client.
  if (!fsx::is_directory(folder)) return missing();
  struct stat st {};
  if (::stat(fsx::through_held(folder / kSnapshotIniName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  return folder;
}

struct HeldRestore::State {
  State(const SnapshotRestoreRequest& r, recovery::WorkRecord& record)
      : state_dir(r.state_dir), client(r.client), catalog(r.catalog), roaming_root(r.roaming_root), id(r.id),
        restore{request, matcher, record, {}, {}, {}} {}
  fs::path state_dir;
  GameClient client;
  Catalog catalog;
  fs::path roaming_root;
  std::string id;
  SnapshotRestoreRequest request{state_dir, client, catalog, roaming_root, id};
  PackageMatcher matcher{catalog};
  Restore restore;
  SnapshotInfo info;
};

HeldRestore::HeldRestore(std::unique_ptr<State> state) : state_(std::move(state)) {}
HeldRestore::HeldRestore(HeldRestore&&) noexcept = default;
HeldRestore& HeldRestore::operator=(HeldRestore&&) noexcept = default;
HeldRestore::~HeldRestore() = default;

const SnapshotInfo& HeldRestore::info() const { return state_->info; }

void HeldRestore::copy_documents() { state_->restore.copy_documents(); }

Result<HeldRestore> restore_snapshot_held(const SnapshotRestoreRequest& request, recovery::WorkRecord& record) {
  auto folder = snapshot_dir(request.state_dir, request.id);
  if (!folder) return std::unexpected(folder.error());
  auto loaded = load_snapshot(*folder);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(new_coded_error(ErrorCode::SnapshotMissing, request.id));
  std::string version = (*loaded)->ini.get(kSnapshotSection, "modpack_version").value_or("");
  std::optional<std::vector<std::string>> components;
  if (auto listed = (*loaded)->ini.get(kSnapshotSection, kSnapshotComponentsKey)) components = split_components(*listed);
  // A change whose undo failed (the rollback restores this snapshot then) keeps its
  // record: settled first, so that what is read below is the client as it now stands.
  if (auto settled = record.settle_left(); !settled) return std::unexpected(settled.error());
  // Everything that is only read comes first, so that its failure changes nothing.
  auto manifest = read_manifest(request.state_dir);
  if (!manifest) return std::unexpected(manifest.error());

  // Held from here on, and nothing inside it is followed: a link swapped in for the
  // snapshot or one of its parts cannot bring files from elsewhere.
  auto snapshot = fsx::PinnedFolder::open(*folder, request.state_dir, true);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto state = std::make_unique<HeldRestore::State>(request, record);
  state->info = std::move((*loaded)->info);
  Restore& restore = state->restore;
  restore.components = std::move(components);
  for (const auto& part : state->info.parts) {
    if (auto r = restore.part(*snapshot, part); !r) return std::unexpected(r.error());
  }
  if (*manifest) {
    if (auto r = restore.manifest(std::move(**manifest), version); !r) return std::unexpected(r.error());
  }
  return HeldRestore(std::move(state));
}

Result<SnapshotInfo> restore_snapshot_files(const SnapshotRestoreRequest& request, recovery::WorkRecord& record) {
  std::optional<HeldRestore> held;
  auto restored = record.run([&]() -> Status {
    auto steps = restore_snapshot_held(request, record);
    if (!steps) return std::unexpected(steps.error());
    held = std::move(*steps);
    return {};
  });
  if (!restored) return std::unexpected(restored.error());
  held->copy_documents();
  return held->info();
}

}  // namespace velkaro

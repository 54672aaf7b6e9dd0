/*
 * Builds the shared state and guards later access to it. build_manager prepares the HTTP clients,
 * claims the data roots, takes hold of the roaming folders and reads the settings, in that order.
 * Settings, pending link and held folders each have a mutex of their own. A settings change first
 * makes sure the folders are held, then reaches the disk, and only then memory, so a failed save
 * leaves the old values in force.
 */
#include "state/manager.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "fsx/root_folders.h"
#include "log/log.h"
#include "net/redirect_policy.h"
#include "text/utf8.h"

namespace velkaro {

std::string api_base_url() {
  std::string url(kBuiltInApiUrl);
  if (const char* v = std::getenv("VELKARO_API_URL")) {
    std::string value(v);
    // A value that is blank or not valid UTF-8 is ignored without an error, and the built-in
    // address stays.
    if (is_valid_utf8(value) && !is_blank(value)) url = value;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::unique_ptr<Manager>> build_manager(const ManagerOptions& options) {
  auto manager = std::make_unique<Manager>();
  manager->api_url = api_base_url();
  HttpClientConfig config{std::string(kUserAgent), std::chrono::seconds(300), options.transport, {}};
  config.redirect_policy = release_redirect_policy(manager->api_url);
  auto release = HttpClient::create(config);
  if (!release) return std::unexpected(release.error());
  // The same config serves both clients; only the redirect policy differs, so it is replaced after
  // the release client has been made.
  config.redirect_policy = download_redirect_policy();
  auto download = HttpClient::create(config);
  if (!download) return std::unexpected(download.error());
  manager->release_http = *release;
  manager->download_http = *download;
  manager->state_root = options.roots.state_root;
  manager->roaming_root = options.roots.roaming_root;
  manager->roaming.real =
      options.roots.roaming_real.empty() ? real_path_now(options.roots.roaming_root) : options.roots.roaming_real;
  // Comes before the folders are held and the settings read: the clean-up may put an interrupted
  // folder replacement back under its name, and both steps below must find it there.
  manager->root_claims = claim_data_roots(options.roots);
  if (std::size_t removed = manager->root_claims.removed; removed > 0) {
    log_info(log_target::kLib, fmt::format("removed {} leftovers of interrupted writes", removed));
  }
  // What is there already is held from the start; a failure shows at the first write.
  (void)hold_roaming_folders(*manager, RoamingMake::Nothing);
  // The mutex is not needed yet, as no other thread can reach the manager before it is returned.
  manager->settings.value = load_settings(manager->roaming_root, &manager->settings_unread);
  manager->autostart = AutostartEntry(options.autostart_entry, options.program);
  manager->release_public_key = options.release_public_key;
  return manager;
}

namespace {

// Makes two spellings of a folder comparable: "/a/./b/" normalizes to "/a/b/", and the empty last
// name is then dropped, giving "/a/b". "/" has no relative part and stays as it is.
std::filesystem::path plain(const std::filesystem::path& path) {
  std::filesystem::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

Status hold_roaming_folders(Manager& manager, RoamingMake make) {
  RoamingFolders& held = manager.roaming;
  std::lock_guard lock(held.mutex);
  const std::filesystem::path& root = manager.roaming_root;
  // One removed meanwhile (no name leads to it any more) is opened again, as at first.
  auto removed = [](const std::optional<fsx::HeldRoot>& folder) {
    // An open descriptor outlives the deletion of its folder; a link count of zero shows that this
    // happened.
    struct stat st {};
    return folder && (::fstat(folder->folder().fd(), &st) != 0 || st.st_nlink == 0);
  };
  if (removed(held.root)) held.root.reset();
  // The manager folder was opened through the root's handle, so once the root is dropped it
  // belongs to a tree no longer in use and must go too.
  if (!held.root || removed(held.manager)) held.manager.reset();
  if (!held.root) {
    if (make != RoamingMake::Nothing) {
      std::error_code ec;
      std::filesystem::create_directories(root, ec);
      if (ec) return std::unexpected(io_error_at(ec.value(), root));
    }
    auto folder = fsx::PinnedFolder::open(root, root);
    if (!folder) {
      // Only a missing root is fine when nothing is to be made; another failure to open it is
      // reported even then.
      if (make == RoamingMake::Nothing && fsx::is_missing(folder.error().sys_errno())) return {};
      return std::unexpected(folder.error());
    }
    auto handle = fsx::FolderHandle::of_descriptor(folder->fd(), root);
    if (!handle) return std::unexpected(handle.error());
    const auto now = handle->real_path();
    // Checked before the root is stored, so a refused folder is never held and the next call
    // checks again. A real path that cannot be read counts as a mismatch; with no recorded path
    // there is nothing to compare.
    if (!held.real.empty() && (!now || plain(*now) != plain(held.real))) {
      return std::unexpected(new_coded_error(
          ErrorCode::InvalidPath, fmt::format("refusing to use {}: it no longer leads where it did", display_path(root))));
    }
    held.root.emplace(std::move(*folder));
  }
  if (!held.manager) {
    const fsx::PinnedFolder& folder = held.root->folder();
    const std::string name(fsx::kManagerFolder);
    auto opened = make == RoamingMake::ManagerFolder ? folder.make_folder(name) : folder.open_folder(name);
    // Only what is written into it needs it held: that write fails, nothing else.
    if (opened) {
      held.manager.emplace(std::move(*opened));
    } else if (make == RoamingMake::ManagerFolder) {
      return std::unexpected(opened.error());
    }
  }
  return {};
}

ReleaseEndpoint release_endpoint(const Manager& manager) {
  // Dereferences release_http, which is null in a Manager that did not come from build_manager.
  return {manager.api_url, *manager.release_http, manager.release_public_key};
}

ManagerSettings current_settings(const Manager& manager) {
  std::lock_guard lock(manager.settings.mutex);
  return manager.settings.value;
}

Result<OperationGuard> lock_operation(Manager& manager) {
  if (auto guard = manager.operation_lock.lock_for(manager.operation_lock_timeout)) {
    return std::move(*guard);
  }
  return std::unexpected(new_coded_error(ErrorCode::Busy, "another operation is running"));
}

Result<OperationGuard> try_lock_operation(Manager& manager) {
  if (auto guard = manager.operation_lock.try_lock()) return std::move(*guard);
  return std::unexpected(new_coded_error(ErrorCode::Busy, "another operation is running"));
}

Result<ManagerSettings> write_settings(
    Manager& manager, const std::function<ManagerSettings(const ManagerSettings&)>& change) {
  // The folders' mutex is released again before the settings' mutex is taken, so the two are never
  // held together here.
  if (auto held = hold_roaming_folders(manager, RoamingMake::ManagerFolder); !held) {
    return std::unexpected(held.error());
  }
  std::lock_guard lock(manager.settings.mutex);
  // `change` runs under the settings mutex, which is not recursive: it must not call
  // current_settings or write_settings on this manager.
  ManagerSettings next = change(manager.settings.value);
  normalize_settings(next);
  if (auto saved = save_settings(settings_path(manager.roaming_root), next, manager.settings_unread); !saved) {
    return std::unexpected(saved.error());
  }
  manager.settings.value = next;
  // Cleared only after a successful save; after a failed one the next attempt still keeps the
  // unread file aside.
  manager.settings_unread = false;
  return next;
}

Status sync_autostart(Manager& manager, bool enabled) {
  auto fail = [](std::string text) {
    return std::unexpected(new_coded_error(ErrorCode::Autostart, std::move(text)));
  };
  // The present state is read first, so a registration already in line is neither rewritten nor
  // removed again.
  auto registered = manager.autostart.is_enabled();
  if (!registered) return fail(registered.error());
  if (enabled && !*registered) {
    if (auto r = manager.autostart.enable(); !r) return fail(r.error());
  } else if (!enabled && *registered) {
    if (auto r = manager.autostart.disable(); !r) return fail(r.error());
  }
  return {};
}

void set_pending_deep_link(Manager& manager, DeepLink link) {
  std::lock_guard lock(manager.pending_link.mutex);
  // A link that nobody has taken yet is replaced; only the latest one waits.
  manager.pending_link.value = std::move(link);
}

std::optional<DeepLink> take_pending_deep_link(Manager& manager) {
  std::lock_guard lock(manager.pending_link.mutex);
  // Reads and empties the slot under one lock, so a link is handed out once and a second call gets
  // none.
  return std::exchange(manager.pending_link.value, std::nullopt);
}

}  // namespace velkaro

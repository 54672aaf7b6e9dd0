// The one shared state of the running program.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "links/deep_link.h"
#include "net/http_client.h"
#include "game_patch/patch_report.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "releases/release_endpoint.h"
#include "releases/release_key.h"
#include "service/operation_lock.h"
#include "state/app_handle.h"
#include "recovery/start_up.h"
#include "state/settings.h"

namespace velkaro {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kUserAgent = "Durnevaro manager/0.1.0";
// The release service of the maker.
inline constexpr std::string_view kBuiltInApiUrl = "https://api.durnevaro.ru";

// A value behind a blocking mutex, held only to copy, read or replace it.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

// The roaming root and its manager folder, each held by its handle (fsx::HeldRoot) from
// the first time it is opened: every path inside them is reached through the handle from
// then on, so a link swapped in for either leads no write elsewhere.
struct RoamingFolders {
  std::mutex mutex;
  // Where the root led when the roots were named (DataRoots::roaming_real).
  std::filesystem::path real;
  std::optional<fsx::HeldRoot> root;
  std::optional<fsx::HeldRoot> manager;
};

struct Manager {
  std::filesystem::path state_root;
  std::filesystem::path roaming_root;
  RoamingFolders roaming;
  std::string api_url;
  std::shared_ptr<HttpClient> release_http;
  std::shared_ptr<HttpClient> download_http;
  Guarded<ManagerSettings> settings;
  // settings.json was there at the start but could not be read: the first save keeps it
  // aside. Guarded by the settings' mutex.
  bool settings_unread = false;
  Guarded<PatchReport> report;
  // Keyed by the path key of a client path.
  Guarded<std::map<std::string, PatchStatus>> client_statuses;
  Guarded<std::optional<DeepLink>> pending_link;
  AsyncLock check_lock;
  AsyncLock operation_lock;

  // How long lock_operation waits; tests shorten it.
  std::chrono::milliseconds operation_lock_timeout{std::chrono::seconds(3)};
  // The autostart registration of the desktop program.
  AutostartEntry autostart{AutostartEntry::default_entry_file(), {}};
  // Set by whoever runs the application; null until then.
  AppHandle* app = nullptr;
  // The key releases are verified against: the built-in one, except in the headless host
  // when it is started with a key of its own.
  std::string release_public_key{RELEASE_PUBLIC_KEY};
  // This process's claim on the data roots, held while the manager lives.
  RootClaims root_claims;
};

struct ManagerOptions {
  DataRoots roots;
  // The desktop program that the autostart entry starts.
  std::filesystem::path program;
  std::filesystem::path autostart_entry = AutostartEntry::default_entry_file();
  // Test servers in place of real hosts; product code never sets it.
  std::optional<HttpTransportOverride> transport;
  // The base64 form of a minisign public-key file; only --release-public-key changes it.
  std::string release_public_key{RELEASE_PUBLIC_KEY};
};

// VELKARO_API_URL when set and not blank (untrimmed), else the built-in address;
// every "/" at the very end removed.
std::string api_base_url();

// The shared state with its two HTTP clients and the settings read from disk. It claims
// the data roots first and, alone on a root, removes what killed processes left there.
Result<std::unique_ptr<Manager>> build_manager(const ManagerOptions& options);

// What hold_roaming_folders makes when it is missing: nothing, the root (for the roaming
// copies), or the root and its manager folder (for settings.json and sets.json).
enum class RoamingMake : std::uint8_t { Nothing, Root, ManagerFolder };
// Holds the roaming root and its manager folder (RoamingFolders) once; a missing one that
// `make` does not make is left for later. The root is opened as its path leads, and
// refused (InvalidPath) when that is no longer where it led when the roots were named;
// the manager folder is made and opened through the root's handle, a link there refused.
// Called before anything is written there.
Status hold_roaming_folders(Manager& manager, RoamingMake make);

ManagerSettings current_settings(const Manager& manager);

// The release service of this manager: its address, release_http and release key.
ReleaseEndpoint release_endpoint(const Manager& manager);

using OperationGuard = AsyncLock::Guard;
// Waits for the operation lock up to its timeout, else Busy "another operation is running".
Result<OperationGuard> lock_operation(Manager& manager);
// Takes the operation lock only when it is free at this instant.
Result<OperationGuard> try_lock_operation(Manager& manager);

// The settings write protocol: file first, then memory, under the settings mutex.
Result<ManagerSettings> write_settings(Manager& manager,
                                       const std::function<ManagerSettings(const ManagerSettings&)>& change);
// Brings the autostart registration in line; failures are Autostart with the facility's text.
Status sync_autostart(Manager& manager, bool enabled);

void set_pending_deep_link(Manager& manager, DeepLink link);
std::optional<DeepLink> take_pending_deep_link(Manager& manager);

}  // namespace velkaro

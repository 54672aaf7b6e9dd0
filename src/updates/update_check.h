// The update check: what every client's mod pack needs now, with the automatic
// migration or update where the user allows it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "error/app_error.h"
#include "game_patch/patch_report.h"
#include "releases/release.h"
#include "state/settings.h"

namespace velkaro {

class ClientChange;

struct Manager;

struct CheckOutcome {
  // Other clients whose status is new or changed in this run, in discovery order.
  std::vector<PatchReport> others;
  // The chosen client's report, or the previous current one when this run gave none.
  PatchReport current;
  // The current status differs from the previous current status.
  bool changed = false;
};

// What a check asks of the world, so that the classification can be driven alone. The
// real ones ask the release service once per game version and list the processes once
// per run.
struct CheckServices {
  std::function<Result<LatestRelease>(std::string_view game_version)> fetch_release;
  // A process list that cannot be taken is the error.
  std::function<Result<bool>(const std::filesystem::path& client_path)> game_running;
  // The migration of the client from the manifest's mods folder, within the change that
  // the check began (its locks taken, what a killed change left settled).
  std::function<Status(ClientChange& change, const InstallManifest& manifest)> migrate;
  // apply_release of the client with the kept copy of the release, within that change.
  std::function<Status(ClientChange& change, Release release)> update;
};

CheckServices real_check_services(Manager& manager);

// Newer when nothing is installed; by SemVer order with build metadata when both parse;
// otherwise when the texts differ at all.
bool is_newer_release(std::string_view release_version, std::string_view installed);

// clientPath = the client's path, checkedAt = now_rfc3339().
PatchReport new_patch_report(const GameClient& client, PatchStatus status);

// A copy of the manager's latest report.
PatchReport current_report(const Manager& manager);

// The client's manifest where the mod pack counts as installed there (counts_as_installed),
// with its packages told by the cached catalog; none where it does not.
Result<std::optional<InstallManifest>> installed_manifest(const Manager& manager, const GameClient& client);

// One client's report; none when the operation lock was busy for its automatic work.
std::optional<PatchReport> check_client(Manager& manager, const GameClient& client, const ManagerSettings& settings,
                                        const CheckServices& services);
std::optional<PatchReport> check_client(Manager& manager, const GameClient& client, const ManagerSettings& settings);

// Under the check lock (waited for without a limit): the chosen client and every other
// supported client where the mod pack counts as installed. Updates the manager's report and the other clients'
// last statuses. Never fails.
CheckOutcome run_update_check(Manager& manager, const CheckServices& services);
CheckOutcome run_update_check(Manager& manager);

}  // namespace velkaro

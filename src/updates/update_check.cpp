/*
 * Works out what each client's mod pack needs and, when the user allows it, does the work at once.
 * run_update_check holds the check lock, discovers the clients, checks the chosen one and then the
 * others that have the pack, and stores the statuses in the manager under their own mutexes.
 * check_client compares the game version in the manifest with the client's and the installed pack
 * with the latest release, and that pair decides the status. Its outside questions and its changes
 * go through CheckServices, whose real form shares one memo per run.
 */
#include "updates/update_check.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "catalog/catalog_store.h"
#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "clients/discovery.h"
#include "clients/game_version.h"
#include "clients/path_key.h"
#include "clients/process_list.h"
#include "clients/running_game.h"
#include "deploy/modpack_presence.h"
#include "log/log.h"
#include "releases/release_client.h"
#include "releases/semver.h"
#include "state/client_change.h"
#include "state/client_lock.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "updates/apply_release.h"
#include "updates/migration.h"
#include "updates/rfc3339.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The process list taken once and asked for every client of the run.
class ListedProcesses : public ProcessSource {
 public:
  // Takes over a list already made, or the error from making it; both are repeated to each client
  // that asks, so one failed listing holds for the whole run.
  explicit ListedProcesses(Result<std::vector<fs::path>>&& paths) : paths_(std::move(paths)) {}
  Result<std::vector<fs::path>> executable_paths() const override { return paths_; }

 private:
  Result<std::vector<fs::path>> paths_;
};

// Answers shared by the service functions of one run. Errors are kept like answers, so a failed
// fetch is not tried again for the next client with the same game version. The transparent
// comparison lets a string_view look up a release without building a string.
struct RunMemo {
  std::mutex mutex;
  std::map<std::string, Result<LatestRelease>, std::less<>> releases;
  std::optional<ListedProcesses> processes;
};

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Busy yields no status, which makes check_client give no report and leaves the earlier one
// standing. Any other error is logged with the client's path and becomes a failed status with its
// code.
std::optional<PatchStatus> error_status(const GameClient& client, const AppError& error) {
  ErrorCode code = error_code(error);
  if (code == ErrorCode::Busy) return std::nullopt;
  log_warn(log_target::kServiceCheck, fmt::format("check {}: {}", display_path(client.path), error.text()));
  return PatchStatus::failed(code);
}

}  // namespace

// The memo is made here and owned jointly by the functions that capture it, so each call starts
// with no remembered answers. The manager is captured by reference and must outlive the returned
// services.
CheckServices real_check_services(Manager& manager) {
  auto memo = std::make_shared<RunMemo>();
  CheckServices s;
  s.fetch_release = [&manager, memo](std::string_view game) -> Result<LatestRelease> {
    // Held through the fetch itself, so a second caller for the same version waits for the first
    // answer and does not send its own request.
    std::lock_guard lock(memo->mutex);
    auto it = memo->releases.find(game);
    if (it == memo->releases.end()) it = memo->releases.emplace(std::string(game), fetch_latest_release(release_endpoint(manager), game)).first;
    return it->second;
  };
  s.game_running = [memo](const fs::path& client_path) -> Result<bool> {
    std::lock_guard lock(memo->mutex);
    // Listed at the first question, so a game started later in the run is not seen here;
    // check_client meets that case through ClientRunning from the work itself.
    if (!memo->processes) memo->processes.emplace(process_source()->executable_paths());
    return is_game_running_in(client_path, *memo->processes);
  };
  s.migrate = [&manager](ClientChange& change, const InstallManifest& manifest) -> Status {
    // migrate_packages dereferences the catalog in the change's context, so the load comes first
    // and its error ends the step.
    if (auto loaded = change.load_catalog(manager); !loaded) return loaded;
    auto migrated = migrate_packages(change, manifest.mods);
    if (!migrated) return std::unexpected(migrated.error());
    return {};
  };
  s.update = [&manager](ClientChange& change, Release release) -> Status {
    auto applied = apply_release(manager, change, std::move(release));
    if (!applied) return std::unexpected(applied.error());
    return {};
  };
  return s;
}

bool is_newer_release(std::string_view release_version, std::string_view installed) {
  // A manifest that names no pack version makes a release count as newer, with no parsing.
  if (installed.empty()) return true;
  auto a = parse_semver(release_version), b = parse_semver(installed);
  if (a && b) return compare_semver_with_build(*a, *b) > 0;
  return release_version != installed;
}

PatchReport new_patch_report(const GameClient& client, PatchStatus status) {
  return {std::move(status), client.path, now_rfc3339()};
}

PatchReport current_report(const Manager& manager) {
  // The copy is made while the lock is held, so the caller never sees a report half replaced.
  std::lock_guard lock(manager.report.mutex);
  return manager.report.value;
}

// An error and an empty result mean different things: check_client turns the first into a failed
// status and the second into not_installed, while run_update_check passes over another client in
// both cases.
Result<std::optional<InstallManifest>> installed_manifest(const Manager& manager, const GameClient& client) {
  const Catalog catalog = catalog_or_default(load_cached_catalog(manager.state_root));
  return read_installed_manifest(client_state_dir(manager.state_root, client.path), client.mods_dir,
                                 PackageMatcher(catalog));
}

// Goes from the cheapest question to the dearest: the client's problem, its manifest, the release,
// and only for a moved client with auto_migrate the processes and the locks. An unmoved client is
// never changed here, at most told of an available update.
std::optional<PatchReport> check_client(Manager& manager, const GameClient& client, const ManagerSettings& settings,
                                        const CheckServices& services) {
  std::string game = format_game_version(client.version);
  auto done = [&](PatchStatus status) { return std::optional<PatchReport>(new_patch_report(client, std::move(status))); };
  auto failed = [&](const AppError& error) -> std::optional<PatchReport> {
    auto status = error_status(client, error);
    if (!status) return std::nullopt;
    return done(std::move(*status));
  };

  if (client.problem) return done(PatchStatus::unsupported(game));
  auto read = installed_manifest(manager, client);
  if (!read) return failed(read.error());
  if (!*read) return done(PatchStatus::not_installed(game));
  const InstallManifest& manifest = **read;

  auto recorded = parse_game_version(manifest.version);
  std::string from = recorded ? format_game_version(*recorded) : std::string();
  bool moved = recorded && *recorded != client.version;
  std::optional<std::string> installed = non_empty(manifest.modpack);

  auto answer = services.fetch_release(game);
  if (!answer && error_code(answer.error()) == ErrorCode::SignatureInvalid) {
    // A forged or foreign release is worth a warning, not a quiet "up to date".
    return failed(answer.error());
  }
  // No answer is no news: the client may be behind, so it never reads as up to date.
  if (!answer) return done(PatchStatus::offline(game));
  // With no compatible release a moved client has to wait, while an unmoved one keeps a pack that
  // already fits its game.
  if (!answer->release || answer->status != ReleaseStatus::Compatible) {
    return done(moved ? PatchStatus::waiting(game, from) : PatchStatus::up_to_date(game, installed));
  }
  const Release& release = *answer->release;
  bool newer = is_newer_release(release.version, manifest.modpack);
  if (!moved) {
    if (!newer) return done(PatchStatus::up_to_date(game, installed));
    return done(PatchStatus::update_available(game, installed, release.version, release.notes));
  }
  if (!settings.auto_migrate) {
    if (!newer) return done(PatchStatus::migration_ready(game, from, installed));
    return done(PatchStatus::update_ready(game, from, installed, release.version, release.notes));
  }
  // services.update takes its release by value, while this one is a const part of the answer and
  // its version is still read for the final status. So the work gets a copy of its own.
  std::optional<Release> kept;
  if (newer) kept = clone_release(release);
  // Asked before any lock is taken, so a running game defers the work without holding up other
  // operations on the client.
  auto running = services.game_running(client.path);
  if (!running) return failed(running.error());
  if (*running) return done(PatchStatus::deferred(game, from));

  // Automatic work waits for nothing: a client busy with other work is checked later.
  Status work;
  {
    auto change = ClientChange::begin(manager, client, ChangeStart::automatic());
    // A busy client comes back as Busy, which failed turns into no report at all.
    if (!change) return failed(change.error());
    // One of the two runs, never both: a newer release is applied in place of a migration, not
    // after one.
    work = newer ? services.update(*change, std::move(*kept)) : services.migrate(*change, manifest);
  }  // both locks go before the report is made
  if (!work) {
    // The game can start after the processes were listed. The work then refuses, and the client is
    // deferred as if the game had been seen in time, not reported as failed.
    if (error_code(work.error()) == ErrorCode::ClientRunning) return done(PatchStatus::deferred(game, from));
    return failed(work.error());
  }
  if (newer) return done(PatchStatus::updated(game, installed, release.version));
  return done(PatchStatus::migrated(from, game, installed));
}

std::optional<PatchReport> check_client(Manager& manager, const GameClient& client, const ManagerSettings& settings) {
  return check_client(manager, client, settings, real_check_services(manager));
}

CheckOutcome run_update_check(Manager& manager, const CheckServices& services) {
  // Held to the end of the run, so no other check can replace the report between reading previous
  // and comparing with it.
  auto check_guard = manager.check_lock.lock();
  PatchReport previous = current_report(manager);
  ManagerSettings settings = current_settings(manager);
  std::vector<GameClient> clients = discover_clients(manager);
  std::optional<GameClient> chosen;
  // The choice points into clients; a copy keeps chosen independent of that vector.
  if (const GameClient* c = choose_client(clients, settings.selected_client)) chosen = *c;

  std::optional<PatchReport> current;
  if (!chosen) {
    current = PatchReport{PatchStatus::no_client(), std::nullopt, now_rfc3339()};
  } else {
    current = check_client(manager, *chosen, settings, services);
  }

  CheckOutcome outcome;
  for (const GameClient& client : clients) {
    if (chosen && same_path(chosen->path, client.path)) continue;
    if (client.problem) continue;
    // Read here only to leave out clients without the pack, which would otherwise each add a
    // not_installed report. check_client reads the manifest again for its own decision.
    auto manifest = installed_manifest(manager, client);
    if (!manifest || !*manifest) continue;
    auto report = check_client(manager, client, settings, services);
    if (!report || !report->client_path) continue;
    bool changed = false;
    {
      // Taken for the comparison and the store, not during the check, so readers of the statuses
      // do not wait for a download.
      std::lock_guard lock(manager.client_statuses.mutex);
      auto& statuses = manager.client_statuses.value;
      std::string key = path_key(*report->client_path);
      auto it = statuses.find(key);
      // A client seen for the first time counts as changed. The new status is stored even when it
      // does not count as different.
      changed = it == statuses.end() || patch_status_differs(it->second, report->status);
      statuses[key] = report->status;
    }
    if (changed) outcome.others.push_back(std::move(*report));
  }

  // The chosen client was busy: the manager's report stays as it was, while the other clients'
  // news is still returned.
  if (!current) {
    outcome.current = std::move(previous);
    outcome.changed = false;
    return outcome;
  }
  {
    std::lock_guard lock(manager.report.mutex);
    // Copied here because the comparison below still needs current, which is moved into the
    // outcome last.
    manager.report.value = *current;
  }
  outcome.changed = patch_status_differs(previous.status, current->status);
  outcome.current = std::move(*current);
  return outcome;
}

CheckOutcome run_update_check(Manager& manager) { return run_update_check(manager, real_check_services(manager)); }

}  // namespace velkaro

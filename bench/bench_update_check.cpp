// The update check over many clients: one release lookup per distinct game version and
// one process list per run, against a bare loop that asks the release service and lists
// the processes once for every client.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "clients/game_version.h"
#include "clients/process_list.h"
#include "clients/running_game.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/game_client_fixture.h"
#include "releases/release_client.h"
#include "support/minisign_signer.h"
#include "support/release_service.h"
#include "support/test_manager.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "updates/update_check.h"

namespace velkaro::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBaseClients = 10;
constexpr std::size_t kSmokeClients = 4;
const char* const kGames[] = {"1.36.0.0", "1.36.1.0", "1.37.0.0"};

// The real process list with the games of the clients added, counted.
class CountingProcesses : public ProcessSource {
 public:
  // Mutable because the counting happens in a const method. Failed listings count too, since the
  // increment comes before the scan.
  mutable std::atomic<int> lists{0};
  std::vector<fs::path> games;
  Result<std::vector<fs::path>> executable_paths() const override {
    ++lists;
    auto paths = real_.executable_paths();
    // A failed scan is returned as it is; the clients' games are appended only to a list that was
    // read.
    if (paths) paths->insert(paths->end(), games.begin(), games.end());
    return paths;
  }

 private:
  ProcScanSource real_;
};

void measure(const Options& options, std::size_t count) {
  test::TestServer service(test::TestServer::Scheme::Http, 100);
  test::ScopedEnv api("VELKARO_API_URL", service.base_url());
  auto fixture = test::make_test_manager();
  test::ScopedEnv wine_prefix("WINEPREFIX", (fixture->dir / "no-prefix").native());
  Manager& manager = *fixture->manager;
  test::TestSigningKey key;
  // The handler below signs each release with the private half of this key, so the manager has to
  // check signatures against this public half.
  manager.release_public_key = key.public_key_base64();

  service.handle(std::string(test::kLatestReleasePath), [&](const test::TestRequest& request) {
    std::string game = request.query.count("game") ? request.query.at("game") : "";
    Release r;
    r.version = "2.1.0";
    r.published_at = "2025-01-01";
    // The release names just the game asked for, so whichever version is looked up gets a matching
    // release.
    r.games = {game};
    key.sign_release(r);
    return test::TestReply::ok(test::latest_release_body(game, "compatible", r));
  });

  // Every client runs its game, so the moved ones are deferred after one look at the
  // process list; the others have an update available.
  std::vector<fs::path> clients;
  for (std::size_t i = 0; i < count; ++i) {
    const char* game = kGames[i % std::size(kGames)];
    fs::path folder = fixture->dir / fmt::format("client{:03}", i);
    test::write_client_folder(folder, {.version = fmt::format("v.{} #1", game)});
    InstallManifest m;
    m.client = folder;
    m.version = i % 2 == 0 ? "1.35.0.0" : game;
    // Older than the 2.1.0 that the service offers, which gives the unmoved clients their update.
    m.modpack = "2.0.0";
    if (!write_manifest(client_state_dir(manager.state_root, folder), m)) fail("manifest");
    // A package behind the manifest, so that the client counts as installed.
    test::write_file(folder / "mods" / game / "velkaro.core_1.0.mtmod", "core");
    clients.push_back(folder);
  }
  manager.settings.value.manual_clients = clients;
  manager.settings.value.selected_client = clients.front();
  manager.settings.value.auto_migrate = true;

  auto processes = std::make_shared<CountingProcesses>();
  // The list is filled before the source is installed, because executable_paths reads it without a
  // lock.
  for (const auto& folder : clients) processes->games.push_back(folder / "Tanki.exe");
  set_process_source(processes);

  std::size_t lookups = 0;
  int lists = 0;
  auto requests = [&] { return service.request_count(std::string(test::kLatestReleasePath)); };
  Timing timing = interleave(
      options.rounds, [] {},
      [&] {
        // Both counters only grow, also through the bare loop's calls, so one check's share is the
        // difference between before and after. Each round overwrites the results, leaving those of
        // the last check.
        std::size_t r0 = requests();
        int l0 = processes->lists;
        CheckOutcome outcome = run_update_check(manager);
        if (outcome.current.status.kind == PatchKind::Idle) fail("no report");
        lookups = requests() - r0;
        lists = processes->lists - l0;
      },
      [&] {
        // The loop also reads each client and its manifest from disk, so its time includes that
        // file work besides the requests and scans.
        for (const auto& folder : clients) {
          auto client = inspect_client(folder, ClientSource::Manual);
          if (!client) fail("client");
          auto m = read_manifest(client_state_dir(manager.state_root, folder));
          if (!m || !*m) fail("manifest");
          (void)fetch_latest_release(release_endpoint(manager), format_game_version(client->version));
          (void)is_game_running_in(folder, *processes);
        }
      });
  set_process_source(nullptr);
  std::string size = fmt::format("{} clients", count);
  print_row("run_update_check", size, timing);
  std::printf("    %zu release lookups for %zu game versions, %d process lists per check\n", lookups,
              std::min(count, std::size(kGames)), lists);
  // These are upper limits, not exact counts. Ten clients may cause three lookups and one process
  // list, where the bare loop makes ten of each.
  if (lookups > std::size(kGames) || lists > 1) fail("more lookups or process lists than allowed");
}

}  // namespace
}  // namespace velkaro::bench

int main(int argc, char** argv) {
  using namespace velkaro::bench;
  Options options = parse_options(argc, argv);
  print_header("update check (reference: one release lookup and one process list per client)");
  for (int scale : options.scales) {
    // Scale 0 is the smoke run with 4 clients; scale 3, for example, gives 30.
    measure(options, scale == 0 ? kSmokeClients : kBaseClients * static_cast<std::size_t>(scale));
  }
  return 0;
}

// The update check's classification and its runs, with the release lookup, the game
// probe and the automatic work behind seams.
#include <gtest/gtest.h>

#include "state/client_change.h"

#include "clients/client_state.h"
#include "deploy/manifest.h"
#include "fixtures/client_world.h"
#include "updates/update_check.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

Result<LatestRelease> offer(std::string version, ReleaseStatus status = ReleaseStatus::Compatible) {
  Release r;
  r.version = std::move(version);
  r.notes = Localized{"заметки", "notes"};
  return LatestRelease{"1.36.0.0", status, r};
}
// A lookup that succeeds without a release, which is not the same as one that fails: a moved
// client gets "waiting" from the first and "offline" from an unreachable service.
Result<LatestRelease> no_release() { return LatestRelease{"1.36.0.0", ReleaseStatus::Compatible, std::nullopt}; }
// The code decides the outcome: in the table Json ends as offline, while SignatureInvalid ends as
// failed with that code.
Result<LatestRelease> fails(ErrorCode code) { return std::unexpected(new_coded_error(code, "lookup failed")); }
Result<LatestRelease> unreachable() { return std::unexpected(AppError::http("connection refused")); }

// Filled by the fakes in services(). The table test resets it before each row, so the counts
// belong to one check.
struct Seen {
  int fetches = 0, probes = 0, migrations = 0, updates = 0;
  std::string updated_to;
};

struct Row {
  const char* name;
  const char* recorded;   // manifest version
  const char* installed;  // manifest modpack
  Result<LatestRelease> answer;
  bool auto_migrate;
  bool running;
  Status work;
  // The loop dereferences this without a test, so a row has to fill it.
  std::optional<PatchStatus> expected;
  int migrations, updates;
};

struct UpdateCheck : test::ClientWorld {
  fs::path client = make("Tanki", {.version = "v.1.36.0.0 #1"});
  Seen seen;
  Result<LatestRelease> answer = no_release();
  bool running = false;
  Status work;

  // The lambdas capture this and read the fields when called, so a test may change answer between
  // runs, but the services must not outlive the fixture. Each fake counts before it returns, so
  // work that fails is counted too.
  CheckServices services() {
    CheckServices s;
    s.fetch_release = [this](std::string_view) { ++seen.fetches; return answer; };
    s.game_running = [this](const fs::path&) { ++seen.probes; return running; };
    s.migrate = [this](ClientChange&, const InstallManifest&) { ++seen.migrations; return work; };
    s.update = [this](ClientChange&, Release r) {
      ++seen.updates;
      seen.updated_to = r.version;
      return work;
    };
    return s;
  }
  void record(const fs::path& folder, const std::string& version, const std::string& modpack) {
    InstallManifest m;
    m.client = folder;
    m.version = version;
    m.mods = folder / "mods" / "1.35.0.0";
    m.modpack = modpack;
    ASSERT_TRUE(write_manifest(client_state_dir(manager.state_root, folder), m));
    // A package behind the manifest, where the manifest says they lie.
    test::write_file(m.mods / "velkaro.core_1.0.mtmod", "core");
  }
  // Inspects the folder anew at each call. The result is dereferenced unchecked, so the folder
  // must be one that inspect_client accepts.
  GameClient game_client(const fs::path& folder) { return *inspect_client(folder, ClientSource::Manual); }
};

// Each row combines the recorded game version, the installed modpack, the lookup's answer, the
// auto_migrate setting and the running game. A row is "moved" when the recorded version differs
// from the client's 1.36.0.0.
TEST_F(UpdateCheck, ClassifiesEveryCombination) {
  const std::string game = "1.36.0.0", old = "1.35.0.0";
  const Localized notes{"заметки", "notes"};
  // Two errors for the faked work: ClientRunning turns into deferred, so the check can be tried
  // again later, while ChecksumMismatch turns into failed with its own code.
  const AppError checksum = new_coded_error(ErrorCode::ChecksumMismatch, "expected a, got b");
  const AppError running_err = new_coded_error(ErrorCode::ClientRunning, "the game is running");
  const Status ok;
  // Short versions are padded: a record of "1.35" is reported as moved from 1.35.0.0. Deferred is
  // reached in two ways, by the probe before work starts (no calls) or by the work returning
  // ClientRunning (one migration call). A recorded "garbage" counts as not moved, so the newer
  // 2.1.0 is merely offered although auto_migrate is on.
  std::vector<Row> rows = {
      {"unreachable, unchanged game", "1.36", "2.0.0", unreachable(), true, false, ok, PatchStatus::offline(game), 0, 0},
      {"bad reply, unchanged game", "1.36.0.0", "2.0.0", fails(ErrorCode::Json), false, false, ok,
       PatchStatus::offline(game), 0, 0},
      {"unreachable, moved", "1.35.0.0", "2.0.0", unreachable(), true, false, ok, PatchStatus::offline(game), 0, 0},
      {"bad reply, moved", "1.35.0.0", "2.0.0", fails(ErrorCode::Json), true, false, ok, PatchStatus::offline(game), 0, 0},
      {"waiting, unchanged", "1.36.0.0", "2.0.0", offer("2.1.0", ReleaseStatus::Waiting), true, false, ok,
       PatchStatus::up_to_date(game, "2.0.0"), 0, 0},
      {"waiting, moved", "1.35.0.0", "2.0.0", offer("2.1.0", ReleaseStatus::Waiting), true, false, ok,
       PatchStatus::waiting(game, old), 0, 0},
      {"no release, moved", "1.35", "2.0.0", no_release(), true, false, ok, PatchStatus::waiting(game, old), 0, 0},
      {"same release", "1.36.0.0", "2.0.0", offer("2.0.0"), true, false, ok, PatchStatus::up_to_date(game, "2.0.0"), 0, 0},
      {"older release", "1.36.0.0", "1.2.0", offer("1.1.0"), true, false, ok, PatchStatus::up_to_date(game, "1.2.0"), 0, 0},
      {"newer, never applied by itself", "1.36.0.0", "1.2.0", offer("1.10.0"), true, false, ok,
       PatchStatus::update_available(game, "1.2.0", "1.10.0", notes), 0, 0},
      {"nothing installed yet", "1.36.0.0", "", offer("2.0.0"), true, false, ok,
       PatchStatus::update_available(game, std::nullopt, "2.0.0", notes), 0, 0},
      {"moved, not newer, by hand", "1.35.0.0", "2.0.0", offer("2.0.0"), false, false, ok,
       PatchStatus::migration_ready(game, old, "2.0.0"), 0, 0},
      {"moved, newer, by hand", "1.35.0.0", "2.0.0", offer("2.1.0"), false, false, ok,
       PatchStatus::update_ready(game, old, "2.0.0", "2.1.0", notes), 0, 0},
      {"moved, not newer: migrates", "1.35.0.0", "2.0.0", offer("1.9.0"), true, false, ok,
       PatchStatus::migrated(old, game, "2.0.0"), 1, 0},
      {"moved, newer: updates", "1.35.0.0", "2.0.0", offer("2.1.0"), true, false, ok,
       PatchStatus::updated(game, "2.0.0", "2.1.0"), 0, 1},
      {"moved, the game runs", "1.35.0.0", "2.0.0", offer("2.1.0"), true, true, ok, PatchStatus::deferred(game, old), 0, 0},
      {"the work finds the game", "1.35.0.0", "2.0.0", offer("2.0.0"), true, false, std::unexpected(running_err),
       PatchStatus::deferred(game, old), 1, 0},
      {"the update fails", "1.35.0.0", "2.0.0", offer("2.1.0"), true, false, std::unexpected(checksum),
       PatchStatus::failed(ErrorCode::ChecksumMismatch), 0, 1},
      {"a forged release", "1.36.0.0", "2.0.0", fails(ErrorCode::SignatureInvalid), true, false, ok,
       PatchStatus::failed(ErrorCode::SignatureInvalid), 0, 0},
      {"unreadable recorded version", "garbage", "2.0.0", offer("2.1.0"), true, false, ok,
       PatchStatus::update_available(game, "2.0.0", "2.1.0", notes), 0, 0},
  };
  ManagerSettings settings;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The faked work writes no manifest, so each row must put its own record in place before the
    // check.
    record(client, row.recorded, row.installed);
    answer = row.answer;
    running = row.running;
    work = row.work;
    seen = {};
    settings.auto_migrate = row.auto_migrate;
    auto report = check_client(manager, game_client(client), settings, services());
    // An empty result means the operation lock was taken. ASSERT ends the whole test here, since
    // the lines below dereference the report.
    ASSERT_TRUE(report);
    EXPECT_EQ(serialize_patch_status(report->status), serialize_patch_status(*row.expected));
    EXPECT_EQ(report->client_path, client);
    EXPECT_TRUE(report->checked_at);
    // One lookup per check, also in the rows that end as offline or failed: a failed lookup is not
    // repeated.
    EXPECT_EQ(seen.fetches, 1);
    EXPECT_EQ(seen.migrations, row.migrations);
    EXPECT_EQ(seen.updates, row.updates);
    // The update gets the offered release itself.
    if (row.updates) {
      // Holds for the failing update as well, because the fake stores the version before it
      // returns its error.
      EXPECT_EQ(seen.updated_to, "2.1.0");
    }
    // The lock is never left behind.
    EXPECT_TRUE(try_lock_operation(manager));
  }
}

// The first half must run before record(), while the client still has no manifest.
TEST_F(UpdateCheck, BusyLockGivesNoReportAndANoManifestClientIsNotInstalled) {
  ManagerSettings settings;
  auto none = check_client(manager, game_client(client), settings, services());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, PatchStatus::not_installed("1.36.0.0"));
  // Without a manifest the check answers before any lookup, so the service is not asked.
  EXPECT_EQ(seen.fetches, 0);

  record(client, "1.35.0.0", "2.0.0");
  answer = offer("2.1.0");
  // Held until the test ends, so check_client cannot take the lock and returns an empty result,
  // not a status.
  auto held = try_lock_operation(manager);
  ASSERT_TRUE(held);
  EXPECT_FALSE(check_client(manager, game_client(client), settings, services()));
  EXPECT_EQ(seen.updates, 0);
}

// Four clients cover the selection: the chosen one without a manifest, one installed, one without
// a manifest, and one with a manifest but an unsupported old game.
TEST_F(UpdateCheck, RunsReportChangesOfOtherClientsOnce) {
  fs::path other = make("Other", {.version = "v.1.35.0.0 #1"});
  fs::path bare = make("Bare", {.version = "v.1.36.0.0 #1"});
  fs::path broken = make("Broken", {.version = "v.1.20.0.0 #1"});
  record(other, "1.35.0.0", "2.0.0");
  record(broken, "1.35.0.0", "2.0.0");
  use_clients({client, other, bare, broken}, client);
  answer = offer("2.0.0");

  auto first = run_update_check(manager, services());
  EXPECT_EQ(first.current.status, PatchStatus::not_installed("1.36.0.0"));
  EXPECT_TRUE(first.changed);
  // Only the client with a manifest and without a problem is checked beside the chosen one.
  ASSERT_EQ(first.others.size(), 1u);
  EXPECT_EQ(first.others[0].client_path, other);
  EXPECT_EQ(first.others[0].status, PatchStatus::up_to_date("1.35.0.0", "2.0.0"));
  EXPECT_EQ(current_report(manager).status, first.current.status);

  // Nothing moved between the runs, so the other client, already reported once, is left out of the
  // second result.
  auto second = run_update_check(manager, services());
  EXPECT_FALSE(second.changed);
  EXPECT_TRUE(second.others.empty());

  // Another chosen client with an equal status is no change either.
  record(client, "1.36.0.0", "2.0.0");
  // The same version and modpack as the chosen client, so that both give an equal status and the
  // switch below differs in the path alone.
  record(bare, "1.36.0.0", "2.0.0");
  use_clients({client, other, bare}, client);
  auto a = run_update_check(manager, services());
  // The chosen client went from not_installed to up_to_date.
  EXPECT_TRUE(a.changed);
  use_clients({client, other, bare}, bare);
  auto b = run_update_check(manager, services());
  EXPECT_EQ(b.current.client_path, bare);
  EXPECT_EQ(b.current.status, a.current.status);
  // The path does not count towards a change; the status does.
  EXPECT_FALSE(b.changed);
}

TEST_F(UpdateCheck, NoClientAndABusyChosenClientKeepThePreviousReport) {
  use_clients({}, std::nullopt);
  // The fixture's own client goes from the disk too, so that no client is left to choose.
  fs::remove_all(client);
  auto empty = run_update_check(manager, services());
  EXPECT_EQ(empty.current.status, PatchStatus::no_client());
  EXPECT_FALSE(empty.current.client_path);
  EXPECT_TRUE(empty.current.checked_at);
  EXPECT_TRUE(empty.changed);

  fs::path again = make("Again", {.version = "v.1.36.0.0 #1"});
  record(again, "1.35.0.0", "2.0.0");
  use_clients({again}, again);
  answer = offer("2.1.0");
  // With the lock held the chosen client gives no report, so the run returns the stored one:
  // no_client stays although a client is now chosen.
  auto held = try_lock_operation(manager);
  auto busy = run_update_check(manager, services());
  EXPECT_FALSE(busy.changed);
  EXPECT_EQ(busy.current.status, PatchStatus::no_client());
  EXPECT_EQ(current_report(manager).status, PatchStatus::no_client());
}

// Semantic versions compare by number, so 1.10.0 is above 1.2.0, and a pre-release is below its
// release. Build metadata breaks ties: 1.2.0+2 is above 1.2.0+1. If either side is not semantic,
// any difference counts as newer, so build-6 replaces build-7, and "1.2", having two parts,
// differs from "1.2.0".
TEST(NewerRelease, SemanticOrderElseAnyDifference) {
  struct Case {
    const char* release;
    const char* installed;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.2.0", true},       {"1.2.0", "1.10.0", false},       {"1.2.0", "1.2.0", false},
      {"1.2.0", "1.2.0-rc.1", true},   {"1.2.0-rc.1", "1.2.0", false},   {"1.2.0+2", "1.2.0+1", true},
      {"1.2.0+1", "1.2.0", true},      {"1.2.0", "1.2.0+1", false},      {"anything", "", true},
      {"build-7", "build-7", false},   {"build-6", "build-7", true},     {"1.2", "1.2.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_release(c.release, c.installed), c.newer) << c.release << " vs " << c.installed;
}

}  // namespace
}  // namespace velkaro

/*
 * Checks that uninstalling takes away what the installation brought, puts back what it replaced
 * and leaves other files alone. A snapshot is restored first when asked for, then the mod pack's
 * files go, and the client's state folder goes last because it holds the snapshots and the
 * manifest. Removing the configuration also clears its copies in the roaming folder, unless
 * another client still has an installation. Each test starts from one installed client whose
 * manifest lists a single package.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "clients/running_game.h"
#include "digest/sha256.h"
#include "durable/durable.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/client_world.h"
#include "fixtures/install_fixture.h"
#include "fixtures/own_record.h"
#include "fixtures/process_fixture.h"
#include "platform/local_clock.h"
#include "snapshots/snapshot_take.h"
#include "support/small_disk.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::read_file;
using test::write_file;

// Each reading is one second later than the one before, so snapshots taken in a row get different
// ids and the newest is well defined. The counter is mutable because now() is const.
class StepClock : public LocalClock {
 public:
  mutable int second = 0;
  std::tm now() const override {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mday = 15;
    t.tm_sec = second++;
    return t;
  }
};

struct UninstallCommand : test::ClientWorld {
  fs::path client = make("Tanki", {.version = "v.1.36.0.1 #1"});
  fs::path state_dir = client_state_dir(manager.state_root, client);
  fs::path package = client / "mods" / "1.36.0.1" / "velkaro.crosshair_1.0.mtmod";
  fs::path config = modpack_config_dir(client) / "config.json";
  fs::path roaming = manager.roaming_root;

  void SetUp() override {
    use_clients({client}, client);
    set_local_clock(std::make_shared<StepClock>());
    write_file(package, "crosshair");
    write_file(config, R"({"crosshair":"old"})");
    // The manifest is what makes this client count as installed, and its file list names the
    // package that the uninstall has to remove.
    test::ClientStateFixture(manager.state_root, client).write_ini(
        "manifest.ini", {{"install", {{"modpack", "2.4.0"}}}, {"files", {{"count", "1"}, {"0", package.native()}}}});
  }
  void TearDown() override { set_local_clock(nullptr); }

  // The command takes its options inside one request object, not as separate arguments.
  test::ParsedAnswer uninstall(bool restore, bool remove_config) {
    return call(manager, "uninstall_modpack",
                {{"request", {{"clientPath", client.native()}, {"restoreSnapshot", restore}, {"removeConfig", remove_config}}}});
  }
  void roaming_documents() {
    for (const char* name : {"credentials.json", "config.json", "profiles.json"}) write_file(roaming / name, "{}");
    // Written apart from the three above because it is not a copy of a client's configuration and
    // has to survive.
    write_file(roaming / "settings.json", "{}");
    // The index names state.json, for which there is no file, and has an unknown key and a version
    // other than 1, to show what a rewrite keeps and what it changes.
    write_file(roaming / "saved_at.json",
               R"({"files":{"config.json":1.5,"state.json":2.5,"settings.json":3.5},"other":true,"version":7})");
  }
};

TEST_F(UninstallCommand, RemovesTheModpackAndTheStateFolderOnly) {
  // The snapshot lies in the state folder, so it disappears with it at the end.
  ASSERT_TRUE(call(manager, "create_snapshot", {{"clientPath", nullptr}}).ok);
  roaming_documents();
  // A request without its flags is read as false for both.
  auto answer = call(manager, "uninstall_modpack", {{"request", {{"clientPath", nullptr}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The answer is the report of the check that follows the removal.
  EXPECT_EQ(answer.value["status"], Json::parse(R"({"kind":"not_installed","gameVersion":"1.36.0.1"})"));
  EXPECT_EQ(answer.value["clientPath"], client.native());
  EXPECT_TRUE(answer.value["checkedAt"].is_string());
  // The report is also kept, so asking for it later gives the same answer, check time included.
  EXPECT_EQ(call(manager, "get_patch_report").value, answer.value);
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(state_dir));
  EXPECT_EQ(read_file(config), R"({"crosshair":"old"})");
  EXPECT_TRUE(fs::exists(roaming / "config.json"));
}

TEST_F(UninstallCommand, RestoresTheNewestSnapshotFirst) {
  ASSERT_TRUE(call(manager, "create_snapshot", {{"clientPath", nullptr}}).ok);
  write_file(config, R"({"crosshair":"newer"})");
  ASSERT_TRUE(call(manager, "create_snapshot", {{"clientPath", nullptr}}).ok);
  write_file(config, R"({"crosshair":"newest"})");
  ASSERT_TRUE(uninstall(true, false).ok);
  // The first snapshot holds "old" and the second "newer", while "newest" was never saved. Getting
  // "newer" shows that the later snapshot was used.
  EXPECT_EQ(read_file(config), R"({"crosshair":"newer"})");
  // The restored snapshot contains the package too, so it can be absent only if the removal came
  // after the restore.
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(state_dir));
}

TEST_F(UninstallCommand, WithoutSnapshotsARestoreIsPassedOver) {
  write_file(config, R"({"crosshair":"kept"})");
  // Asking for a restore with no snapshot there is no error; the uninstall goes on without one.
  ASSERT_TRUE(uninstall(true, false).ok);
  EXPECT_EQ(read_file(config), R"({"crosshair":"kept"})");
  EXPECT_FALSE(fs::exists(state_dir));
}

TEST_F(UninstallCommand, TheConfigurationOfTheLastClientGoesWithItsRoamingCopies) {
  roaming_documents();
  // Another client's state folder without manifest.ini is no other installation.
  fs::create_directories(manager.state_root / "clients" / "other");
  ASSERT_TRUE(uninstall(false, true).ok);
  EXPECT_FALSE(fs::exists(modpack_config_dir(client)));
  // The copies' lock file stays: another process may hold it.
  EXPECT_EQ(test::entry_names(roaming), (std::vector<std::string>{"copies.lock", "saved_at.json", "settings.json"}));
  // The entries for config.json and state.json go, the second although it had no file. The entry
  // for settings.json and the unknown key stay, and version 7 becomes 1.
  EXPECT_EQ(*read_json_file(roaming / "saved_at.json"),
            Json::parse(R"({"files":{"settings.json":3.5},"other":true,"version":1})"));
  EXPECT_EQ(read_file(roaming / "saved_at.json"), Json::parse(R"({"files":{"settings.json":3.5},"other":true,"version":1})").dump(2));
}

TEST_F(UninstallCommand, TheIndexOfRoamingCopiesInOddShapes) {
  for (auto [before, after] : {std::pair{"not json", R"({"files":{},"version":1})"},
                               std::pair{R"({"files":5})", R"({"files":5,"version":1})"},
                               std::pair{"[1]", R"({"files":{},"version":1})"}}) {
    // Text that is no JSON and a document that is no object are both replaced by a fresh index. An
    // object is kept, even with a number where the list of files belongs, and only gets its
    // version.
    write_file(roaming / "saved_at.json", before);
    // The uninstall of the previous round removed the state folder, so each round needs a new
    // manifest.
    test::ClientStateFixture(manager.state_root, client).write_ini("manifest.ini", {{"install", {{"modpack", "2.4.0"}}}});
    ASSERT_TRUE(uninstall(false, true).ok) << before;
    EXPECT_EQ(*read_json_file(roaming / "saved_at.json"), Json::parse(after)) << before;
  }
  fs::remove(roaming / "saved_at.json");
  // No manifest was written for this one: it succeeds with nothing installed and does not create
  // an index that was not there.
  ASSERT_TRUE(uninstall(false, true).ok);
  EXPECT_FALSE(fs::exists(roaming / "saved_at.json"));
}

TEST_F(UninstallCommand, AnotherInstalledClientKeepsTheRoamingCopies) {
  roaming_documents();
  std::string index = read_file(roaming / "saved_at.json");
  // An empty manifest.ini is enough to count as an installation, whereas the folder without one in
  // the test above was not.
  write_file(manager.state_root / "clients" / "other" / "manifest.ini", "");
  ASSERT_TRUE(uninstall(false, true).ok);
  // The client's own configuration is removed all the same; only the shared copies stay.
  EXPECT_FALSE(fs::exists(modpack_config_dir(client)));
  EXPECT_TRUE(fs::exists(roaming / "config.json"));
  EXPECT_EQ(read_file(roaming / "saved_at.json"), index);
}

// Another author's folder that an installation removed (and whose removal a kill cut
// short) is put back in full before the client state folder, which holds its only copy,
// goes. A restore that cannot finish, here on a full disk, fails the uninstall and keeps
// that folder with the client as it was; the next uninstall finishes the job.
TEST_F(UninstallCommand, RemovedModsAreBackInFullBeforeTheStateFolderGoes) {
  fs::path mods = package.parent_path();
  fs::path theirs = mods / "someone.folder";
  write_file(theirs / "a.txt", "a");
  write_file(theirs / "sub" / "big.bin", std::string(256 * 1024, 'b'));
  write_file(theirs / "sub" / "c.txt", "c");
  // Taken while the folder is complete, before the two files below are deleted, as the measure for
  // the final result.
  const auto whole = test::tree_digests(theirs);
  auto game = inspect_client(client, ClientSource::Manual);
  ASSERT_TRUE(game);
  Catalog catalog = catalog_or_default(std::nullopt);
  std::vector<fs::path> removed{theirs};
  std::tm now{};
  now.tm_year = 125;
  now.tm_mday = 14;
  ASSERT_TRUE(test::snapshot_on_own_record({state_dir, *game, catalog, removed, now, false}));
  // Two of the three files are gone and c.txt is still there, as when the removal was stopped
  // halfway. The snapshot has all three.
  fs::remove(theirs / "sub" / "big.bin");
  fs::remove(theirs / "a.txt");

  auto disk = test::SmallDisk::mount(mods, 2 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  auto client_now = [&] {
    auto t = test::tree_digests(client);
    // The filler is the test's own file and comes and goes with the disk's fill level, so it must
    // not count as a change of the client.
    t.erase("mods/1.36.0.1/.filler");
    return t;
  };
  const auto before = client_now();
  // The 64 KiB left are too few for big.bin with its 256 KiB, so putting the folder back has to
  // fail partway.
  disk->fill_leaving(64 * 1024);
  auto full = uninstall(true, false);
  disk->empty();
  ASSERT_FALSE(full.ok) << full.value;
  EXPECT_EQ(full.value["code"], "disk_full");
  // Not even a.txt, whose single byte would have fitted, is left behind: a failed restore undoes
  // what it had already placed.
  EXPECT_EQ(client_now(), before);
  EXPECT_TRUE(fs::exists(state_dir / "manifest.ini"));

  // Works on the same state folder as the failed attempt, which is why the manifest and the
  // snapshot had to survive that.
  ASSERT_TRUE(uninstall(true, false).ok);
  EXPECT_EQ(test::tree_digests(theirs), whole);
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(state_dir));
}

// The install put its own library in place of the user's copy of the same name: the
// user's copy comes back once the manager's library has gone with the mod pack.
TEST_F(UninstallCommand, TheUsersCopyOfALibraryComesBackInPlaceOfTheManagersCopy) {
  fs::path lib = package.parent_path() / "lib.one_1.0.wotmod";
  write_file(lib, "the user's own copy");
  auto game = inspect_client(client, ClientSource::Manual);
  ASSERT_TRUE(game);
  Catalog catalog = catalog_or_default(std::nullopt);
  std::tm now{};
  now.tm_year = 125;
  now.tm_mday = 14;
  ASSERT_TRUE(test::snapshot_on_own_record({state_dir, *game, catalog, {lib}, now, false}));
  // Written after the snapshot, so the snapshot holds the user's copy and the folder the
  // manager's.
  write_file(lib, "the manager's copy");
  // Replaces the manifest from SetUp. The dependency entry marks the library as ours and gives its
  // digest, which matches the file now in the folder.
  test::ClientStateFixture(manager.state_root, client)
      .write_ini("manifest.ini", {{"install", {{"modpack", "2.4.0"}}},
                                  {"files", {{"count", "1"}, {"0", package.native()}}},
                                  {"dependencies", {{"one", "ours|lib.one_1.0.wotmod|" + sha256_hex("the manager's copy")}}}});
  auto done = uninstall(true, false);
  ASSERT_TRUE(done.ok) << done.value;
  ASSERT_TRUE(fs::exists(lib));
  EXPECT_EQ(read_file(lib), "the user's own copy");
  EXPECT_FALSE(fs::exists(state_dir));
}

TEST_F(UninstallCommand, RefusedBeforeAnythingChanges) {
  manager.operation_lock_timeout = 50ms;
  {
    auto guard = lock_operation(manager);
    EXPECT_EQ(uninstall(true, true).value["code"], "busy");
  }
  // A number is not taken as a flag. The arguments are refused before the command runs, so the
  // answer is a plain string and has no code.
  auto refused = call(manager, "uninstall_modpack", {{"request", {{"restoreSnapshot", 1}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `request` for command `uninstall_modpack`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(call(manager, "uninstall_modpack", {{"request", {{"clientPath", "/nowhere/x"}}}}).value["code"],
            "client_not_found");

  test::GameProcess game(client);
  auto running = uninstall(true, true);
  // The game is stopped before the checks; the answer was already given while it ran. Both options
  // were on, and still neither the package nor the configuration was touched.
  game.stop();
  EXPECT_EQ(running.value["code"], "client_running");
  EXPECT_TRUE(fs::exists(package));
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(state_dir / "manifest.ini"));
}

}  // namespace
}  // namespace velkaro

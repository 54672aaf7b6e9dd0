/*
 * Runs install transactions on a client folder in a temporary directory and checks what is on disk
 * after a success, a refusal or a kill in the middle. A test lays out the client and state
 * folders, builds a transaction from the fixture's values, adjusts its removal list, snapshot flag
 * or move function, and passes it to run(), which opens the work records and starts it. Tests that
 * go through several rounds wipe the client and state folders before each one, because snapshots
 * and the manifest are kept in the state folder and would carry over.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clients/game_version.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/install_fixture.h"
#include "fixtures/own_record.h"
#include "install/install_transaction.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/snapshot_restore.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The file name must match the one downloaded() builds for the same id: "alpha" gives
// velkaro.alpha_1.0.mtmod in both.
CatalogComponent component(const std::string& id) {
  CatalogComponent c;
  c.id = id;
  c.package_id = "velkaro." + id;
  c.version = "1.0";
  c.file = "velkaro." + id + "_1.0.mtmod";
  c.category = "visual";
  return c;
}

// Digest and size are taken from the given bytes, so the package is valid until a test alters it.
DownloadedPackage downloaded(const std::string& id, const std::string& bytes) {
  std::string file = "velkaro." + id + "_1.0.mtmod";
  return {{id, file, "https://example.invalid/" + file, sha256_hex(bytes), bytes.size()}, bytes};
}

struct InstallTransactionTest : ::testing::Test {
  // Must stay the first member: state_dir is initialised from it.
  test::TempDir dir;
  GameClient client;
  Catalog catalog;
  fs::path state_dir = dir / "state";

  void SetUp() override {
    client.path = dir / "Tanki";
    client.mods_dir = client.path / "mods" / "1.36.0.1";
    client.res_mods_dir = client.path / "res_mods" / "1.36.0.1";
    client.version = *parse_game_version("1.36.0.1");
    catalog.components = {component("alpha"), component("beta")};
    // Only the client's root is made. The version folders below it are left to each test, since
    // whether they exist decides if a snapshot is taken.
    fs::create_directories(client.path);
  }
  // Works on copies of the fixture's client and catalog. What it doesn't set, such as the move
  // function and the removal list, keeps its default for the test to override.
  InstallTransaction transaction(std::vector<DownloadedPackage> packages) {
    InstallTransaction t;
    t.state_dir = state_dir;
    t.client = client;
    t.catalog = catalog;
    t.packages = std::move(packages);
    t.release_version = "2.5.0";
    t.roaming_root = dir / "roaming";
    return t;
  }
  fs::path mods(const std::string& name) const { return client.mods_dir / name; }
  // The transaction as a change by itself, on a record of its own.
  static Result<AppliedPackages> run(InstallTransaction t) {
    // Both records take their paths from t, so they have to be built before t is moved into the
    // call.
    recovery::WorkRecord record(t.state_dir, t.client.path);
    recovery::WorkRecord snapshot_record(t.state_dir, t.client.path, recovery::RecordKind::Snapshot);
    return run_install_transaction(std::move(t), record, snapshot_record);
  }
};

TEST_F(InstallTransactionTest, TakesTheAutomaticSnapshotOnlyWhereThereIsSomethingToKeep) {
  struct Case {
    std::string what;
    bool take_snapshot;
    bool removes;
    bool mods_folder;
    bool config_folder;
    bool expected;
  };
  // A snapshot is expected when it was asked for or mods are removed, and the mods or
  // configuration folder exists. The last row asks for one but has neither folder, so none is
  // taken and the install still succeeds.
  const std::vector<Case> cases = {
      {"asked, with a mods folder", true, false, true, false, true},
      {"asked, with only the configuration folder", true, false, false, true, true},
      {"not asked, nothing removed", false, false, true, true, false},
      {"not asked, but mods removed", false, true, true, false, true},
      {"asked, but neither folder", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(client.path);
    fs::remove_all(state_dir);
    fs::create_directories(client.path);
    if (c.mods_folder) fs::create_directories(client.mods_dir);
    if (c.config_folder) write_file(modpack_config_dir(client.path) / "config.json", "{}");
    if (c.removes) write_file(client.res_mods_dir / "other.swf", "x");
    auto t = transaction({downloaded("alpha", "alpha 2.5.0")});
    t.take_snapshot = c.take_snapshot;
    if (c.removes) t.remove_others = {client.res_mods_dir / "other.swf"};
    ASSERT_TRUE(run(std::move(t))) << c.what;
    EXPECT_EQ(read_snapshots(state_dir).size(), c.expected ? 1u : 0u) << c.what;
    EXPECT_EQ(read_file(mods("velkaro.alpha_1.0.mtmod")), "alpha 2.5.0") << c.what;
    EXPECT_FALSE(fs::exists(client.res_mods_dir / "other.swf")) << c.what;
  }
}

TEST_F(InstallTransactionTest, BytesThatChangedSinceTheDownloadStopItBeforeAnyWrite) {
  // "alpha 2.5.0" becomes "Alpha 2.5.0", still 11 bytes, so the size agrees and only the digest
  // can show the change.
  auto package = downloaded("alpha", "alpha 2.5.0");
  package.bytes[0] = 'A';
  fs::create_directories(client.mods_dir);
  auto result = run(transaction({package}));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_code(result.error()), ErrorCode::ChecksumMismatch);
  EXPECT_TRUE(fs::is_empty(client.mods_dir));
  // Not even a work record was written: the check comes before the state folder is first made.
  EXPECT_FALSE(fs::exists(state_dir));
}

TEST_F(InstallTransactionTest, ALinkSwappedInBeforeTheRemovalNeverLeadsItOutOfTheClient) {
  const fs::path outside = dir / "outside";
  struct Case {
    std::string what;
    // Swapped in while the packages are committed, after the check and the snapshot.
    fs::path swapped;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"the entry becomes a link", client.res_mods_dir / "gui", false},
      {"its folder becomes a link", client.res_mods_dir, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "Tanki");
    fs::remove_all(state_dir);
    fs::remove_all(outside);
    write_file(client.res_mods_dir / "gui" / "flash.swf", "another author's");
    // The same names as in the client, so a removal that followed the link would find this file
    // and delete it.
    write_file(outside / "gui" / "flash.swf", "elsewhere");
    fs::create_directories(client.mods_dir);
    auto t = transaction({downloaded("alpha", "alpha 2.5.0")});
    t.remove_others = {client.res_mods_dir / "gui"};
    bool swapped = false;
    t.move = [&](const fs::path& from, const fs::path& to) -> Status {
      // Only the first move makes the swap; later ones, including those that take the packages
      // back, run as usual.
      if (!swapped) {
        swapped = true;
        fs::rename(c.swapped, c.swapped.native() + ".away");
        fs::create_directory_symlink(c.swapped == client.res_mods_dir ? outside : outside / "gui", c.swapped);
      }
      return move_without_replacing(from, to);
    };
    auto result = run(std::move(t));
    if (c.fails) {
      // The removal is part of the change: refused, it takes the packages back too.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(serialize_app_error(result.error()),
                (nlohmann::ordered_json{{"code", "invalid_path"},
                                        {"message", "refusing to delete " + (client.res_mods_dir / "gui").native()}}))
          << c.what;
      EXPECT_FALSE(fs::exists(mods("velkaro.alpha_1.0.mtmod"))) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error().text();
      // Here the link itself is the entry to remove; it goes, and what it points to stays.
      EXPECT_FALSE(fs::is_symlink(client.res_mods_dir / "gui")) << c.what;
      EXPECT_EQ(read_file(mods("velkaro.alpha_1.0.mtmod")), "alpha 2.5.0") << c.what;
    }
    EXPECT_EQ(read_file(outside / "gui" / "flash.swf"), "elsewhere") << c.what;
  }
}

TEST_F(InstallTransactionTest, AModsFolderThatLeadsOutOfTheClientLosesNothingThere) {
  const fs::path outside = dir / "outside";
  struct Case {
    std::string what;
    // By name the mod's path lies inside the client, but through this link it resolves to the
    // outside folder.
    fs::path linked;  // the folder that is a link to `outside`
    std::string code;
    std::string message;
  };
  // res_mods alone: neither a mods folder nor the configuration folder, so no snapshot is
  // taken and only the removal itself can refuse, after the commit. With the mods folder
  // the snapshot refuses to copy the mod, before anything changes.
  const std::vector<Case> cases = {
      {"res_mods", client.res_mods_dir, "invalid_path", "refusing to delete " + (client.res_mods_dir / "other.swf").native()},
      {"mods", client.mods_dir, "snapshot_failed", "refusing to copy " + (client.mods_dir / "other.swf").native()},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "Tanki");
    fs::remove_all(state_dir);
    fs::remove_all(outside);
    write_file(outside / "other.swf", "elsewhere");
    // Just the parent is made, since the link has to take the folder's own name.
    fs::create_directories(c.linked.parent_path());
    fs::create_directory_symlink(outside, c.linked);
    auto t = transaction({downloaded("alpha", "alpha 2.5.0")});
    t.remove_others = {c.linked / "other.swf"};
    auto result = run(std::move(t));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(serialize_app_error(result.error()), (nlohmann::ordered_json{{"code", c.code}, {"message", c.message}}))
        << c.what;
    EXPECT_EQ(read_file(outside / "other.swf"), "elsewhere") << c.what;
  }
}

// A kill at any step of the commit: the automatic snapshot taken before it gives the
// old packages, parked packages, configuration and removed mod back.
TEST_F(InstallTransactionTest, AKillDuringTheCommitIsUndoneByTheAutomaticSnapshot) {
  const std::vector<std::string> ids = {"alpha", "beta"};
  auto arrange = [&] {
    fs::remove_all(dir / "Tanki");
    fs::remove_all(state_dir);
    write_file(mods("velkaro.alpha_1.0.mtmod"), "alpha 2.4.0");
    write_file(state_dir / "disabled" / "velkaro.beta_1.0.mtmod", "beta 2.4.0");
    write_file(modpack_config_dir(client.path) / "config.json", R"({"a":1})");
    write_file(mods("Other.wotmod"), "another author's");
    InstallManifest m;
    m.client = client.path;
    m.mods = client.mods_dir;
    m.modpack = "2.4.0";
    m.components = ids;
    m.files = {mods("velkaro.alpha_1.0.mtmod")};
    m.disabled = {"beta"};
    ASSERT_TRUE(write_manifest(state_dir, m));
  };
  // Laid out once only to record the expected digests; each round then builds the same state
  // afresh.
  arrange();
  const auto client_before = test::tree_digests(client.path);
  const auto parked_before = test::tree_digests(state_dir / "disabled");

  int kill_points = 0;
  // Has no upper bound of its own: it ends with the first round in which kill_at is past the last
  // move and the child exits normally.
  for (int kill_at = 0;; ++kill_at) {
    arrange();
    // The transaction runs in a child because SIGKILL gives it no chance to unwind or clean up,
    // and the parent has to survive to look at what is left.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto t = transaction({downloaded("alpha", "alpha 2.5.0"), downloaded("beta", "beta 2.5.0")});
      t.parked_ids = {"beta"};
      t.remove_others = {mods("Other.wotmod")};
      int moves = 0;
      t.move = [&](const fs::path& from, const fs::path& to) -> Status {
        // The kill comes before the move is made: with kill_at 0 nothing has been moved, with 2
        // exactly two moves are done.
        if (moves++ == kill_at) ::raise(SIGKILL);
        return move_without_replacing(from, to);
      };
      // _exit runs no destructors, so the child's copy of the fixture can't clean up the directory
      // that the parent still uses.
      _exit(run(std::move(t)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFSIGNALED(status)) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;  // past the last move: the installation completed
    }
    ++kill_points;
    auto snapshots = read_snapshots(state_dir);
    // Even a kill before the first move finds the snapshot complete and listed, so it was finished
    // before the commit began.
    ASSERT_EQ(snapshots.size(), 1u) << "killed at move " << kill_at;
    const fs::path roaming = dir / "roaming";
    auto restored = test::restore_on_own_record({state_dir, client, catalog, roaming, snapshots[0].id});
    ASSERT_TRUE(restored) << "killed at move " << kill_at << ": " << restored.error().text();
    auto client_after = test::tree_digests(client.path);
    client_after.erase("mods/configs/velkaro/saved_at.json");  // the restore's own record
    // A retired package's ".vrk-old" beside it is a whole copy of the old bytes, never a part.
    std::erase_if(client_after, [&](const auto& entry) {
      // For "x.mtmod.vrk-old" the suffix is cut and "x.mtmod" looked up. The entry is ignored only
      // if that file exists with the same digest; a partial copy would stay in the map and fail
      // the comparison.
      const std::string suffix = ".vrk-old";
      if (!entry.first.ends_with(suffix)) return false;
      auto kept = client_after.find(entry.first.substr(0, entry.first.size() - suffix.size()));
      return kept != client_after.end() && kept->second == entry.second;
    });
    EXPECT_EQ(client_after, client_before) << "killed at move " << kill_at;
    EXPECT_EQ(test::tree_digests(state_dir / "disabled"), parked_before) << "killed at move " << kill_at;
  }
  // Guards against a loop that proves nothing: if the move function were never called, the first
  // child would exit normally with no kill tested.
  EXPECT_GT(kill_points, 2);
}

}  // namespace
}  // namespace velkaro

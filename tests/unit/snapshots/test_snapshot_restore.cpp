#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "components/installation_view.h"
#include "durable/durable.h"
#include "fsx/fsx.h"
#include "install_rollback/rollback.h"
#include "fixtures/snapshot_world.h"
#include "snapshots/snapshot_copy.h"
#include "deploy/ini.h"
#include "recovery/work_record.h"
#include "snapshots/snapshot_restore.h"
#include "support/small_disk.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::tree;
using test::write_file;

using SnapshotRestore = test::SnapshotWorld;
using Tree = std::map<std::string, std::string>;

TEST_F(SnapshotRestore, ARoundTripPutsEveryPartBack) {
  install();
  fs::path other = mods() / "someone.else_1.0.wotmod";
  Tree mods_before = tree(mods()), parked_before = tree(parked()), configs_before = tree(configs());
  Tree res_mods_before = tree(res_mods());
  auto taken = take(false, {other, res_mods() / "gui"});
  ASSERT_TRUE(taken) << taken.error().text();

  // An update came: a package went, another changed version, the settings changed, the
  // parked package was enabled, the other author's mod was removed and so was the skin.
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  fs::rename(mods() / "velkaro.minimap_2.0.mtmod", mods() / "velkaro.minimap_2.1.mtmod");
  fs::rename(parked() / "net.durnevaro.sound_1.0.mtmod", mods() / "net.durnevaro.sound_1.0.mtmod");
  write_file(configs() / "config.json", R"({"crosshair":"new"})");
  write_file(configs() / "new.json", "{}");
  fs::remove(other);
  fs::remove_all(res_mods() / "gui");
  write_manifest("2.5.0");

  auto restored = restore(taken->id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->id, taken->id);
  EXPECT_EQ(tree(mods()), mods_before);
  EXPECT_EQ(tree(parked()), parked_before);
  // Saving the documents again adds the index of the durable copies beside them.
  Tree configs_after = tree(configs());
  EXPECT_EQ(configs_after.erase("saved_at.json"), 1u);
  EXPECT_EQ(configs_after, configs_before);
  EXPECT_EQ(tree(res_mods()), res_mods_before);

  // The manifest names the snapshot's version and describes the restored files.
  auto manifest = read_manifest(state_dir);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->modpack, "2.4.0");
  EXPECT_EQ((*manifest)->files, (std::vector<fs::path>{mods() / "velkaro.crosshair_1.0.mtmod",
                                                       mods() / "velkaro.minimap_2.0.mtmod"}));
  EXPECT_EQ((*manifest)->disabled, std::vector<std::string>{"sound"});
  // A snapshot is never changed by restoring it: it can be restored again.
  EXPECT_TRUE(restore(taken->id));
  EXPECT_EQ(tree(mods()), mods_before);
}

// A removed folder of another author that a kill or a full disk left part-copied or
// part-deleted gets every missing file back; what is there stays as it is.
TEST_F(SnapshotRestore, RemovedEntriesComeBackFileByFile) {
  install();
  fs::path folder = mods() / "someone.folder";
  write_file(folder / "a.txt", "a");
  write_file(folder / "b.txt", "b");
  write_file(folder / "sub" / "c.txt", "c");
  write_file(folder / "sub" / "deeper" / "d.txt", "d");
  fs::path single = mods() / "someone.else_1.0.wotmod";
  auto taken = take(false, {folder, single});
  ASSERT_TRUE(taken);
  Tree whole = tree(folder);

  fs::remove(folder / "b.txt");
  fs::remove_all(folder / "sub" / "deeper");
  write_file(folder / "a.txt", "a, edited since");
  // A file where the snapshot has a folder, and another author's file under the name of
  // the single removed file: neither is overwritten nor merged into.
  fs::remove_all(folder / "sub");
  write_file(folder / "sub", "a file now");
  write_file(single, "someone else, newer");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_EQ(tree(folder), (Tree{{"a.txt", "a, edited since"}, {"b.txt", "b"}, {"sub", "a file now"}}));
  EXPECT_EQ(read_file(single), "someone else, newer");

  fs::remove(folder / "sub");
  fs::remove(folder / "b.txt");
  write_file(folder / "a.txt", "a");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_EQ(tree(folder), whole);
}

// After a restore the manifest records the components the snapshot's manifest recorded
// and lists what the restored folders hold: a component whose package was missing then
// reads as missing again, and one installed since is gone with its package.
TEST_F(SnapshotRestore, TheManifestDescribesTheRestoredState) {
  install();
  fs::remove(mods() / "velkaro.minimap_2.0.mtmod");
  fs::remove_all(parked());
  InstallManifest then = **read_manifest(state_dir);
  then.components = {"battle\\crosshair", "battle\\minimap"};
  ASSERT_TRUE(velkaro::write_manifest(state_dir, then));
  auto taken = take();
  ASSERT_TRUE(taken);
  // Installed since: the minimap, and the sound component parked.
  write_file(mods() / "velkaro.minimap_2.0.mtmod", "minimap 2.0");
  write_file(parked() / "net.durnevaro.sound_1.0.mtmod", "sound 1.0");
  write_manifest("2.5.0");

  ASSERT_TRUE(restore(taken->id));
  auto manifest = read_manifest(state_dir);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->modpack, "2.4.0");
  EXPECT_EQ((*manifest)->components, (std::vector<std::string>{"battle\\crosshair", "battle\\minimap"}));
  EXPECT_EQ((*manifest)->files, std::vector<fs::path>{mods() / "velkaro.crosshair_1.0.mtmod"});
  EXPECT_TRUE((*manifest)->disabled.empty());

  auto view = build_installation_view(ClientContext{client, state_dir, std::make_shared<const Catalog>(catalog)});
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_EQ(view->components.size(), 2u);
  EXPECT_EQ(view->components[0].id, "crosshair");
  EXPECT_EQ(view->components[0].state, ComponentState::Enabled);
  EXPECT_EQ(view->components[1].id, "minimap");
  EXPECT_EQ(view->components[1].state, ComponentState::Missing);
  EXPECT_EQ(view->modpack_version, std::optional<std::string>("2.4.0"));

  // A snapshot that does not say what its manifest recorded (taken by an earlier build):
  // only what the folders hold is recorded.
  const fs::path ini = backups() / taken->id / "snapshot.ini";
  auto loaded = load_ini(ini);
  ASSERT_TRUE(loaded && *loaded);
  IniDocument older;
  for (const auto& [key, value] : (*loaded)->section("snapshot")->entries) {
    if (key != "components") older.set("snapshot", key, value);
  }
  ASSERT_TRUE(write_ini_file(ini, older));
  write_manifest("2.5.0");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_EQ((**read_manifest(state_dir)).components, std::vector<std::string>{"battle\\crosshair"});
}

// A restore that runs into a full disk at any point leaves the client, its parked
// packages, its manifest and the roaming copies as they were before the call; with
// enough room it restores the snapshot.
TEST_F(SnapshotRestore, ARestoreThatFailsLeavesTheClientAsItWas) {
  auto disk = test::SmallDisk::mount(client_folder, 4 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string chunk(48 * 1024, 'x');
  install();
  write_file(mods() / "velkaro.crosshair_1.0.mtmod", "crosshair 1.0" + chunk);
  write_file(mods() / "velkaro.minimap_2.0.mtmod", "minimap 2.0" + chunk);
  fs::path theirs = mods() / "someone.folder";
  for (const char* name : {"a.bin", "b.bin", "sub/c.bin"}) write_file(theirs / name, name + chunk);
  write_file(configs() / "big.json", R"({"big":")" + chunk + R"("})");
  write_file(roaming / "config.json", R"({"crosshair":"roaming"})");
  auto taken = take(false, {theirs, mods() / "someone.else_1.0.wotmod"});
  ASSERT_TRUE(taken) << taken.error().text();
  Tree restored_mods = tree(mods()), restored_configs = tree(configs());

  // An update since: new package versions, the other author's mods removed, settings changed.
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  write_file(mods() / "velkaro.crosshair_1.1.mtmod", "crosshair 1.1" + chunk);
  write_file(mods() / "velkaro.minimap_2.0.mtmod", "minimap 2.0 patched" + chunk);
  fs::remove_all(theirs);
  fs::remove(mods() / "someone.else_1.0.wotmod");
  fs::remove_all(parked());
  write_file(configs() / "config.json", R"({"crosshair":"new"})");
  write_manifest("2.5.0");
  auto state = [&] {
    Tree t = tree(client_folder);
    t.erase(test::SmallDisk::kFiller);
    for (auto& [name, content] : tree(state_dir)) {
      if (!name.starts_with("backups")) t["state/" + name] = content;
    }
    for (auto& [name, content] : tree(roaming)) t["roaming/" + name] = content;
    return t;
  };
  const Tree before = state();

  int failures = 0;
  bool done = false;
  for (std::uint64_t free = 0; !done && free <= 1024 * 1024; free += 16 * 1024) {
    SCOPED_TRACE("free " + std::to_string(free));
    disk->fill_leaving(free);
    auto r = restore(taken->id);
    disk->empty();
    if (r) {
      done = true;
      break;
    }
    ++failures;
    EXPECT_EQ(error_code(r.error()), ErrorCode::DiskFull) << r.error().text();
    ASSERT_EQ(state(), before);
  }
  ASSERT_TRUE(done);
  EXPECT_GT(failures, 5);
  EXPECT_EQ(tree(mods()), restored_mods);
  Tree configs_now = tree(configs());
  configs_now.erase("saved_at.json");
  EXPECT_EQ(configs_now, restored_configs);
  EXPECT_EQ(read_file(roaming / "config.json"), R"({"crosshair":"old"})");
}

TEST_F(SnapshotRestore, TheConfigurationIsSavedAgainToItsDurableCopies) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  // The roaming copy is newer than the snapshot: a later load must still prefer the restored file.
  write_file(roaming / "config.json", R"({"crosshair":"roaming"})");
  write_file(configs() / "config.json", "not json");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_EQ(read_file(roaming / "config.json"), R"({"crosshair":"old"})");
  EXPECT_EQ(read_file(roaming / "profiles.json"), R"({"profiles":[]})");
  EXPECT_FALSE(fs::exists(roaming / "credentials.json"));
  auto loaded = load_durable({configs(), roaming, "config.json"});
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded)["crosshair"], "old");
  auto index = read_json_file(configs() / "saved_at.json");
  ASSERT_TRUE(index);
  EXPECT_TRUE((*index)["files"].contains("config.json"));
}

TEST_F(SnapshotRestore, PartsThatDidNotExist) {
  // Taken from a client without packages, parked folder or settings.
  auto taken = take();
  ASSERT_TRUE(taken);
  install();
  ASSERT_TRUE(restore(taken->id));
  // The current packages go; another author's mod stays; the parked folder goes; the
  // settings stay as they are.
  EXPECT_EQ(tree(mods()), (Tree{{"someone.else_1.0.wotmod", "someone else"}}));
  EXPECT_FALSE(fs::exists(parked()));
  EXPECT_EQ(read_file(configs() / "config.json"), R"({"crosshair":"old"})");
  // An empty version in the snapshot leaves the manifest's as it was; it is still rebuilt.
  auto manifest = read_manifest(state_dir);
  EXPECT_EQ((*manifest)->modpack, "2.4.0");
  EXPECT_TRUE((*manifest)->files.empty());
}

TEST_F(SnapshotRestore, RecordedTargetsAreNeverPlacesToWrite) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  // The client moved to a new version folder, and the record was edited to point elsewhere.
  fs::path decoy = dir / "decoy";
  fs::create_directories(decoy);
  fs::path ini = backups() / taken->id / "snapshot.ini";
  IniDocument doc = **load_ini(ini);
  for (std::string_view part : {"modpack", "disabled", "configs", "removed"}) doc.set("snapshot", part, decoy.native());
  ASSERT_TRUE(write_ini_file(ini, doc));
  Tree expected = tree(mods());
  fs::remove_all(mods());
  client.mods_dir = client.path / "mods" / "1.37.0.0";

  ASSERT_TRUE(restore(taken->id));
  EXPECT_TRUE(test::entry_names(decoy).empty());
  expected.erase("someone.else_1.0.wotmod");
  EXPECT_EQ(tree(mods()), expected);
}

TEST_F(SnapshotRestore, AConfigurationFolderBehindALinkOutOfTheClientIsNotReplaced) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  fs::path outside = dir / "outside";
  write_file(outside / "velkaro" / "config.json", "theirs");
  fs::remove_all(client.path / "mods" / "configs");
  fs::create_directory_symlink(outside, client.path / "mods" / "configs");
  auto r = restore(taken->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refusing to delete " + configs().native());
  EXPECT_EQ(tree(outside), (Tree{{"velkaro", "[dir]"}, {"velkaro/config.json", "theirs"}}));
}

TEST_F(SnapshotRestore, AnOlderSnapshotWithWholeModsFolders) {
  install();
  // The older layout: the whole mods and res_mods folders, no modpack part.
  fs::path folder = backups() / "20240101-000000";
  write_file(folder / "mods" / "velkaro.crosshair_0.9.mtmod", "crosshair 0.9");
  write_file(folder / "mods" / "velkaro.unknown_1.0.mtmod", "not in the catalog, but owned by a pattern");
  write_file(folder / "mods" / "old.author_1.0.wotmod", "old author");
  write_file(folder / "mods" / "someone.else_1.0.wotmod", "older copy");
  write_file(folder / "mods" / "folder" / "inner.txt", "inner");
  write_file(folder / "res_mods" / "gui" / "flash" / "hangar.swf", "older hangar");
  write_file(folder / "res_mods" / "scripts" / "x.pyc", "x");
  write_file(folder / "snapshot.ini",
             test::utf16_ini_text({{"snapshot",
                                    {{"modpack_version", "2.0.0"},
                                     {"mods", "C:\\Games\\Tanki\\mods\\1.30"},
                                     {"mods_exists", "1"},
                                     {"res_mods", "C:\\Games\\Tanki\\res_mods\\1.30"},
                                     {"res_mods_exists", "1"}}}}));
  catalog.owned_patterns = {"velkaro.crosshair_*.mtmod"};
  ASSERT_TRUE(restore("20240101-000000"));
  // The current packages are replaced by the old ones that this catalog owns; every
  // other entry the folders lack is added, nothing present is overwritten.
  EXPECT_EQ(tree(mods()), (Tree{{"velkaro.crosshair_0.9.mtmod", "crosshair 0.9"},
                                {"velkaro.unknown_1.0.mtmod", "not in the catalog, but owned by a pattern"},
                                {"old.author_1.0.wotmod", "old author"},
                                {"someone.else_1.0.wotmod", "someone else"},
                                {"folder", "[dir]"},
                                {"folder/inner.txt", "inner"}}));
  EXPECT_EQ(read_file(res_mods() / "gui" / "flash" / "hangar.swf"), "hangar");
  EXPECT_EQ(read_file(res_mods() / "scripts" / "x.pyc"), "x");
  EXPECT_EQ((*read_manifest(state_dir))->modpack, "2.0.0");
}

TEST_F(SnapshotRestore, WithoutAManifestNoneIsWritten) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  fs::remove(state_dir / "manifest.ini");
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_TRUE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));
  EXPECT_FALSE(fs::exists(state_dir / "manifest.ini"));
}

TEST_F(SnapshotRestore, AnIdThatNamesNoSnapshotTouchesNothing) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  fs::create_directories(backups() / "20250101-000000");  // no snapshot.ini
  write_file(backups() / "20250102-000000" / "snapshot.ini", "not an ini line\n");
  write_file(state_dir / "snapshot.ini", test::utf16_ini_text({{"snapshot", {{"modpack", "x"}}}}));
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  Tree before = tree(dir.path());
  for (std::string id : std::vector<std::string>{"", ".", "..", "a", "1/2", "-", "../..", taken->id + "/", "20250101-000000"}) {
    auto r = restore(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(error_code(r.error()), ErrorCode::SnapshotMissing) << id;
    EXPECT_EQ(r.error().text(), "no snapshot " + id);
  }
  auto unreadable = restore("20250102-000000");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(error_code(unreadable.error()), ErrorCode::SnapshotMissing);
  EXPECT_EQ(unreadable.error().text(), "20250102-000000");
  EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(SnapshotRestore, ARollbackSettlesTheKeptRecordBeforeItReadsTheClient) {
  install();
  Tree mods_before = tree(mods());
  auto taken = take(false);
  ASSERT_TRUE(taken);
  // An update whose undo failed keeps its record: a new package stands where nothing
  // stood, and the rollback restores the snapshot.
  {
    write_file(mods() / "velkaro.crosshair_1.1.mtmod.part", "crosshair 1.1");
    recovery::WorkRecord work(state_dir, client.path);
    auto folder = fsx::PinnedFolder::open(mods(), client.path);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(work.will_make(*folder, "velkaro.crosshair_1.1.mtmod.part", "velkaro.crosshair_1.1.mtmod"));
    fs::rename(mods() / "velkaro.crosshair_1.1.mtmod.part", mods() / "velkaro.crosshair_1.1.mtmod");
  }
  auto restored = restore(taken->id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(tree(mods()), mods_before);
  EXPECT_FALSE(fs::exists(state_dir / fsx::kWorkRecordName));
  EXPECT_FALSE(fs::exists(state_dir / fsx::kWorkDoneName));
}

TEST_F(SnapshotRestore, AFailingStepTakesBackThePartsBeforeIt) {
  install();
  auto taken = take(false, {mods() / "someone.else_1.0.wotmod"});
  ASSERT_TRUE(taken);
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  write_file(mods() / "velkaro.crosshair_1.1.mtmod", "crosshair 1.1");
  fs::remove(mods() / "someone.else_1.0.wotmod");
  fs::remove_all(parked());
  // A file where the configuration folder's parent must be: the modpack and disabled
  // parts were restored before the configs part fails, and are taken back.
  fs::remove_all(client.path / "mods" / "configs");
  write_file(client.path / "mods" / "configs", "a file");
  write_manifest("2.5.0");
  Tree client_before = tree(client.path), state_before = tree(state_dir);
  auto r = restore(taken->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(tree(client.path), client_before);
  EXPECT_EQ(tree(state_dir), state_before);
  EXPECT_EQ((*read_manifest(state_dir))->modpack, "2.5.0");
}

TEST_F(SnapshotRestore, APackageCopyThatFailsKeepsTheCurrentPackages) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  // An update since: one package under a new name, one changed under its old name.
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  write_file(mods() / "velkaro.crosshair_1.1.mtmod", "crosshair 1.1");
  write_file(mods() / "velkaro.minimap_2.0.mtmod", "minimap 2.0 patched");
  // The snapshot's copy of the second package cannot be read as a file.
  fs::path copy = backups() / taken->id / "modpack" / "velkaro.minimap_2.0.mtmod";
  fs::remove(copy);
  ASSERT_EQ(::mkfifo(copy.c_str(), 0644), 0);

  auto r = restore(taken->id);
  ASSERT_FALSE(r);
  // Every package is the old or the new one, none is gone; no ".part" is left.
  Tree now = tree(mods());
  EXPECT_EQ(now["velkaro.crosshair_1.1.mtmod"], "crosshair 1.1");
  EXPECT_EQ(now["velkaro.minimap_2.0.mtmod"], "minimap 2.0 patched");
  for (const auto& [name, content] : now) EXPECT_FALSE(name.ends_with(".part")) << name;

  // Restored whole, the snapshot's packages replace the current ones.
  fs::remove(copy);
  write_file(copy, "minimap 2.0");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_FALSE(fs::exists(mods() / "velkaro.crosshair_1.1.mtmod"));
  EXPECT_EQ(read_file(mods() / "velkaro.crosshair_1.0.mtmod"), "crosshair 1.0");
  EXPECT_EQ(read_file(mods() / "velkaro.minimap_2.0.mtmod"), "minimap 2.0");
}

TEST_F(SnapshotRestore, NothingComesInFromOutsideTheSnapshotNorGoesOutOfTheClient) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  fs::path decoy = dir / "decoy";
  write_file(decoy / "velkaro.crosshair_9.9.mtmod", "decoy");
  write_file(decoy / "velkaro" / "config.json", R"({"decoy":true})");
  Tree untouched = tree(decoy);
  fs::path folder = backups() / taken->id;

  // Parts that are links to another tree bring nothing of it in.
  for (std::string_view part : {"modpack", "disabled", "configs"}) {
    fs::rename(folder / std::string(part), folder / (std::string(part) + ".real"));
    fs::create_directory_symlink(decoy, folder / std::string(part));
  }
  fs::create_directories(folder / "removed");
  fs::create_directory_symlink(decoy, folder / "removed" / "mods");
  ASSERT_TRUE(restore(taken->id));
  EXPECT_FALSE(fs::exists(mods() / "velkaro.crosshair_9.9.mtmod"));
  EXPECT_FALSE(fs::exists(parked()));
  EXPECT_EQ(read_file(configs() / "config.json"), R"({"crosshair":"old"})");

  // A snapshot folder that is itself a link is no snapshot of this client.
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy(folder / "modpack.real", elsewhere / "modpack");
  fs::copy_file(folder / "snapshot.ini", elsewhere / "snapshot.ini");
  fs::create_directory_symlink(elsewhere, backups() / "20250101-000000");
  EXPECT_EQ(read_snapshots(state_dir).size(), 1u);
  auto linked = restore("20250101-000000");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "no snapshot 20250101-000000");

  // A mods folder that resolves out of the client is neither emptied nor written to.
  fs::path packages = dir / "packages";
  write_file(packages / "velkaro.crosshair_1.0.mtmod", "theirs");
  fs::remove_all(client.path / "mods");
  fs::create_directory_symlink(packages, client.path / "mods");
  fs::create_directories(packages / "1.36.0.1");
  fs::rename(packages / "velkaro.crosshair_1.0.mtmod", packages / "1.36.0.1" / "velkaro.crosshair_1.0.mtmod");
  for (std::string_view part : {"modpack", "disabled", "configs"}) {
    fs::remove(folder / std::string(part));
    fs::rename(folder / (std::string(part) + ".real"), folder / std::string(part));
  }
  Tree theirs = tree(packages);
  auto refused = restore(taken->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidPath);
  EXPECT_EQ(tree(packages), theirs);
  EXPECT_EQ(tree(decoy), untouched);
}

// Entries of a snapshot's parts that are no plain files or folders: FIFOs and devices are
// never opened to copy (a read of one would block or never end), links are not followed.
// The settings and parked folders get a FIFO back as a FIFO and a link as the same link.
TEST_F(SnapshotRestore, SpecialFilesAndLinksInPartsAreNotCopied) {
  install();
  auto taken = take(false, {mods() / "someone.else_1.0.wotmod"});
  ASSERT_TRUE(taken);
  fs::path folder = backups() / taken->id;
  fs::path outside = dir / "outside.json";
  write_file(outside, R"({"outside":true})");
  const bool devices = ::geteuid() == 0;
  for (const fs::path& part : {folder / "configs", folder / "disabled", folder / "removed" / "mods"}) {
    ASSERT_EQ(::mkfifo((part / "fifo.json").c_str(), 0644), 0);
    fs::create_symlink(outside, part / "link.json");
    if (devices) {
      ASSERT_EQ(::mknod((part / "zero.json").c_str(), S_IFCHR | 0644, ::makedev(1, 5)), 0);
    }
  }
  fs::remove(mods() / "someone.else_1.0.wotmod");

  auto restored = restore(taken->id);
  ASSERT_TRUE(restored) << restored.error().text();
  for (const fs::path& place : {configs(), parked()}) {
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(place / "fifo.json"))) << place;
    EXPECT_EQ(fs::read_symlink(place / "link.json"), outside) << place;
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / "zero.json"))) << place;
  }
  EXPECT_EQ(read_file(outside), R"({"outside":true})");
  EXPECT_EQ(read_file(configs() / "config.json"), R"({"crosshair":"old"})");
  EXPECT_EQ(read_file(mods() / "someone.else_1.0.wotmod"), "someone else");
  // The other author's folder is given back as it was removed; a special file is no
  // entry to give back.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mods() / "fifo.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mods() / "zero.json")));
}

// A snapshot.ini that is no plain file of readable size names no snapshot: it is not
// listed, and restoring it touches nothing (and never blocks or reads without end).
TEST_F(SnapshotRestore, ASnapshotIniThatIsNoReadableRecordIsNoSnapshot) {
  install();
  auto taken = take();
  ASSERT_TRUE(taken);
  fs::path ini = backups() / taken->id / "snapshot.ini";
  std::string good = read_file(ini);
  fs::path huge = dir / "huge.ini";
  write_file(huge, good);
  fs::resize_file(huge, 5 * 1024 * 1024);  // past the record limit, mostly a hole
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"oversized", [&] { fs::copy_file(huge, ini); }},
      {"link to an oversized file", [&] { fs::create_symlink(huge, ini); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0); }},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", ini); }},
      {"folder", [&] { fs::create_directory(ini); }},
  };
  fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
  for (const Case& c : cases) {
    fs::remove(ini);
    c.make();
    Tree before = tree(client.path);
    EXPECT_TRUE(read_snapshots(state_dir).empty()) << c.what;
    auto r = restore(taken->id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(error_code(r.error()), ErrorCode::SnapshotMissing) << c.what;
    EXPECT_EQ(tree(client.path), before) << c.what;
  }
  fs::remove(ini);
  write_file(ini, good);
  ASSERT_TRUE(restore(taken->id));
  EXPECT_TRUE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod"));
}

// A restore killed at any moment leaves every package old or new and whole under its
// name; the next restore, or a rollback to the same snapshot, finishes the job.
TEST_F(SnapshotRestore, ARestoreKilledMidwayIsFinishedByTheNextOne) {
  const std::size_t big = 4 * 1024 * 1024;
  const std::string crosshair_old(big, 'c'), minimap_old(big, 'm');
  const std::string crosshair_new(big, 'C'), minimap_new(big, 'M');
  install();
  write_file(mods() / "velkaro.crosshair_1.0.mtmod", crosshair_old);
  write_file(mods() / "velkaro.minimap_2.0.mtmod", minimap_old);
  write_file(configs() / "big.json", std::string(big, ' ') + "{}");
  // Another author's folder that the installation removed, with a file large enough to
  // be killed while it is copied back.
  const std::string theirs_big(big, 't');
  fs::path theirs = mods() / "someone.folder";
  write_file(theirs / "big.bin", theirs_big);
  write_file(theirs / "sub" / "small.txt", "small");
  Tree mods_before = tree(mods()), parked_before = tree(parked()), configs_before = tree(configs());
  auto taken = take(false, {theirs});
  ASSERT_TRUE(taken);
  // What every name may hold whole: the snapshot's content or the current one.
  std::map<std::string, std::set<std::string>> allowed = {
      {"velkaro.crosshair_1.0.mtmod", {crosshair_old}},
      {"velkaro.crosshair_1.1.mtmod", {crosshair_new}},
      {"velkaro.minimap_2.0.mtmod", {minimap_old, minimap_new}},
      {"someone.else_1.0.wotmod", {"someone else"}},
      {"someone.folder", {"[dir]"}},
      {"someone.folder/big.bin", {theirs_big}},
      {"someone.folder/sub", {"[dir]"}},
      {"someone.folder/sub/small.txt", {"small"}},
  };
  auto update = [&] {
    fs::remove(mods() / "velkaro.crosshair_1.0.mtmod");
    write_file(mods() / "velkaro.crosshair_1.1.mtmod", crosshair_new);
    write_file(mods() / "velkaro.minimap_2.0.mtmod", minimap_new);
    fs::remove_all(parked());
    write_file(configs() / "config.json", R"({"crosshair":"new"})");
    fs::remove_all(theirs);
    write_manifest("2.5.0");
  };
  auto restore_in_child = [&](std::chrono::microseconds delay) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(restore(taken->id) ? 0 : 1);
    ::usleep(static_cast<useconds_t>(delay.count()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  auto leftovers_in = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& [name, content] : tree(folder)) {
      if (name.ends_with(".part") || name.find(".vrk-") != std::string::npos) out.push_back(name);
    }
    return out;
  };

  update();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(restore(taken->id));
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const int rounds = 24;
  for (int round = 0; round < rounds; ++round) {
    update();
    // Spread over the copies, the folder replacements and the manifest, and past the end.
    restore_in_child(whole * 3 * round / (2 * rounds));
    for (const auto& [name, content] : tree(mods())) {
      // Our own copies (a file, or a folder being filled under its staged name) and the
      // packages set aside may be partial or old; nothing else.
      if (name.ends_with(".part") || name.ends_with(".vrk-tmp") || name.ends_with(".vrk-old")) continue;
      if (name.ends_with(".vrk-new") || name.find(".vrk-new/") != std::string::npos) continue;
      ASSERT_TRUE(allowed.contains(name) && allowed[name].contains(content)) << "round " << round << ": " << name;
    }
    EXPECT_TRUE(fs::exists(mods() / "velkaro.crosshair_1.0.mtmod") || fs::exists(mods() / "velkaro.crosshair_1.1.mtmod"))
        << "round " << round;
    EXPECT_TRUE(fs::exists(mods() / "velkaro.minimap_2.0.mtmod")) << "round " << round;

    if (round % 2 == 0) {
      ASSERT_TRUE(restore(taken->id)) << "round " << round;
    } else {
      (void)roll_back(taken->id, new_coded_error(ErrorCode::RollbackFailed, "undo"));
    }
    ASSERT_EQ(tree(mods()), mods_before) << "round " << round;
    ASSERT_EQ(tree(parked()), parked_before) << "round " << round;
    Tree configs_now = tree(configs());
    configs_now.erase("saved_at.json");
    ASSERT_EQ(configs_now, configs_before) << "round " << round;
    EXPECT_EQ(leftovers_in(configs().parent_path()), std::vector<std::string>{}) << "round " << round;
    // The atomic writer's temporary files in the state folder go at the next start, which
    // this process never makes.
    std::vector<std::string> state_left = leftovers_in(state_dir);
    std::erase_if(state_left, [](const std::string& name) { return name.ends_with(".vrk-tmp"); });
    EXPECT_EQ(state_left, std::vector<std::string>{}) << "round " << round;
    EXPECT_EQ((*read_manifest(state_dir))->modpack, "2.4.0") << "round " << round;
  }
}

// Snapshots removed and put back while the list is read: a listed snapshot is always a
// whole one, and the others are listed every time.
TEST_F(SnapshotRestore, ASnapshotRemovedWhileListedIsWholeOrAbsent) {
  install();
  auto kept = take();
  ASSERT_TRUE(kept);
  now.tm_min += 1;
  auto churned = take();
  ASSERT_TRUE(churned);
  fs::path folder = backups() / churned->id;
  fs::path spare = dir / "spare";
  fs::copy(folder, spare, fs::copy_options::recursive);
  // Removed as the delete command does, put back as a snapshot is made.
  std::jthread remover([&](std::stop_token stop) {
    std::error_code ec;
    while (!stop.stop_requested() && !ec) {
      if (!fsx::remove_path_at_once(folder, dir / "removing")) break;
      fs::copy(spare, backups() / "building", fs::copy_options::recursive, ec);
      if (!ec) fs::rename(backups() / "building", folder, ec);
      // Let each state stand a moment, so that a loaded machine still meets both.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::size_t seen = 0, missed = 0;
  for (int i = 0; i < 5000 && (seen < 20 || missed < 20); ++i) {
    auto list = read_snapshots(state_dir);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().id, kept->id);
    if (list.size() == 1) {
      ++missed;
      continue;
    }
    ASSERT_EQ(list.size(), 2u);
    ++seen;
    EXPECT_EQ(list[0].id, churned->id);
    EXPECT_EQ(list[0].date, churned->date);
    EXPECT_EQ(list[0].parts.size(), churned->parts.size());
  }
  remover = {};
  // Both ways were met.
  EXPECT_GT(seen, 0u);
  EXPECT_GT(missed, 0u);
}

// Entries of the user's named like the copies a restore makes stay, with what they
// hold, whether the entry is there or comes back.
TEST(CopyMissingEntries, KeepsEntriesNamedLikeItsCopies) {
  test::TempDir dir;
  const fs::path client = dir / "client";
  write_file(dir / "snapshot" / "a.wotmod", "a");
  write_file(dir / "snapshot" / "b.wotmod", "b");
  write_file(client / "mods" / "a.wotmod", "a");
  write_file(client / "mods" / "a.wotmod.part" / "notes.txt", "mine");
  write_file(client / "mods" / "b.wotmod.part", "mine too");
  auto source = fsx::PinnedFolder::open(dir / "snapshot", dir.path());
  ASSERT_TRUE(source);
  recovery::WorkRecord record(dir / "state", client);
  ASSERT_TRUE(copy_missing_entries(*source, client / "mods", client, record));
  ASSERT_TRUE(record.finish());
  EXPECT_EQ(read_file(client / "mods" / "a.wotmod.part" / "notes.txt"), "mine");
  EXPECT_EQ(read_file(client / "mods" / "b.wotmod.part"), "mine too");
  EXPECT_EQ(read_file(client / "mods" / "b.wotmod"), "b");
  EXPECT_EQ(test::entry_names(client / "mods"),
            (std::vector<std::string>{"a.wotmod", "a.wotmod.part", "b.wotmod", "b.wotmod.part"}));
}

}  // namespace
}  // namespace velkaro

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "fixtures/snapshot_world.h"
#include "snapshots/snapshot_take.h"
#include "recovery/start_up.h"
#include "recovery/work_record.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::tree;
using test::write_file;

using SnapshotTake = test::SnapshotWorld;

TEST_F(SnapshotTake, CopiesEveryPartAndDescribesIt) {
  install();
  fs::path other = mods() / "someone.else_1.0.wotmod";
  fs::path skin = res_mods() / "gui";
  auto info = take(true, {other, skin});
  ASSERT_TRUE(info) << info.error().text();
  fs::path folder = backups() / "20250115-120000";
  EXPECT_EQ(info->id, "20250115-120000");

  // Only the mod pack's own packages; the trees of the parked and the configuration
  // folders; the files about to be removed under the folder they belong to.
  EXPECT_EQ(tree(folder / "modpack"), (std::map<std::string, std::string>{
                                          {"velkaro.crosshair_1.0.mtmod", "crosshair 1.0"},
                                          {"velkaro.minimap_2.0.mtmod", "minimap 2.0"}}));
  EXPECT_EQ(tree(folder / "disabled"), tree(parked()));
  EXPECT_EQ(tree(folder / "configs"), tree(configs()));
  EXPECT_EQ(tree(folder / "removed"), (std::map<std::string, std::string>{
                                          {"mods", "[dir]"},
                                          {"mods/someone.else_1.0.wotmod", "someone else"},
                                          {"res_mods", "[dir]"},
                                          {"res_mods/gui", "[dir]"},
                                          {"res_mods/gui/flash", "[dir]"},
                                          {"res_mods/gui/flash/hangar.swf", "hangar"}}));

  EXPECT_EQ(read_file(folder / "snapshot.ini"),
            test::utf16_ini_text({{"snapshot",
                                   {{"client", client.path.native()},
                                    {"date", "2025-01-15 12:00:00"},
                                    {"kind", "manual"},
                                    {"modpack_version", "2.4.0"},
                                    {"components", "battle\\crosshair,battle\\minimap,battle\\sound"},
                                    {"modpack", mods().native()},
                                    {"modpack_exists", "1"},
                                    {"disabled", parked().native()},
                                    {"disabled_exists", "1"},
                                    {"configs", configs().native()},
                                    {"configs_exists", "1"},
                                    {"removed", client.path.native()},
                                    {"removed_exists", "1"}}}}));
  // The answer is the snapshot as a listing reads it.
  auto listed = read_snapshots(state_dir);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(serialize_snapshot_list({*info}), serialize_snapshot_list(listed));
  EXPECT_EQ(info->size_bytes, fsx::dir_size(folder));
}

TEST_F(SnapshotTake, AnEmptyClientStillGetsASnapshot) {
  auto info = take(false);
  ASSERT_TRUE(info) << info.error().text();
  fs::path folder = backups() / info->id;
  EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{{"modpack", "[dir]"},
                                                              {"snapshot.ini", read_file(folder / "snapshot.ini")}}));
  OrderedJson parts = serialize_snapshot_list({*info})[0]["parts"];
  for (const auto& part : parts) EXPECT_FALSE(part["existed"].get<bool>()) << part;
  EXPECT_EQ(parts[3]["name"], "removed");
  EXPECT_EQ(parts[3]["target"], client.path.native());
  EXPECT_FALSE(info->manual);
}

TEST_F(SnapshotTake, SnapshotsOfOneSecondGetSuffixes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(take()->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"20250115-120000", "20250115-120000-2", "20250115-120000-3"}));
  // Any entry of that name counts as taken, a file too.
  write_file(backups() / "20250115-120001", "x");
  now.tm_sec = 1;
  EXPECT_EQ(take()->id, "20250115-120001-2");
}

TEST_F(SnapshotTake, FreeSpaceIsTestedOnTheDiskOfTheStateFolder) {
  install();
  std::uint64_t needed = kSnapshotSpareBytes + 13 + 11 + 9 + fsx::dir_size(configs());
  fs::path state_mount = fs::canonical(state_root);
  struct Case {
    std::vector<MountedDisk> disks;
    bool taken;
  } cases[] = {
      {{{"/", 0}, {state_mount, needed}}, true},        // exactly enough
      {{{"/", needed * 2}, {state_mount, needed - 1}}, false},  // the longer mount point counts
      {{{dir / "elsewhere", 0}}, true},                 // no disk holds it: no test
  };
  for (const auto& c : cases) {
    fs::remove_all(backups());
    disks.list = c.disks;
    auto info = take();
    EXPECT_EQ(info.has_value(), c.taken);
    if (c.taken) continue;
    EXPECT_EQ(error_code(info.error()), ErrorCode::NotEnoughSpace);
    EXPECT_EQ(info.error().text(), fmt::format("a snapshot needs {} bytes, {} are free", needed, needed - 1));
    EXPECT_FALSE(fs::exists(backups()));
  }
}

TEST_F(SnapshotTake, PruningKeepsTenManualAndThreeAutomaticSnapshots) {
  auto put = [&](const std::string& id, bool manual) {
    write_file(backups() / id / "snapshot.ini",
               test::utf16_ini_text({{"snapshot", {{"kind", manual ? "manual" : "auto"}}}}));
  };
  for (int i = 0; i < 10; ++i) put(fmt::format("20250101-0000{:02}", i), true);
  put("20250102-000000", false);
  put("20250102-000000-2", false);
  put("20250102-000000-10", false);  // older than -2: byte order

  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& s : read_snapshots(state_dir)) out.push_back(s.id);
    return out;
  };
  ASSERT_TRUE(take(true));
  auto after_manual = ids();
  EXPECT_EQ(after_manual.size(), 13u);
  EXPECT_EQ(std::count(after_manual.begin(), after_manual.end(), "20250101-000000"), 0);

  now.tm_sec = 1;
  ASSERT_TRUE(take(false));
  auto after_auto = ids();
  EXPECT_EQ(std::count(after_auto.begin(), after_auto.end(), "20250102-000000"), 0);
  EXPECT_EQ(std::count(after_auto.begin(), after_auto.end(), "20250102-000000-10"), 1);
  EXPECT_EQ(after_auto.size(), 13u);

  // After the clock went back the new snapshot sorts below the three kept ones; it stays.
  now = test::local_time(2024, 6, 1, 0, 0, 0);
  auto back = take(false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(fs::exists(backups() / back->id / "snapshot.ini"));
  EXPECT_EQ(ids().size(), 14u);
}

TEST_F(SnapshotTake, AFailedCopyLeavesNoSnapshot) {
  install();
  auto info = take(false, {mods() / "not-there.wotmod"});
  ASSERT_FALSE(info);
  EXPECT_EQ(error_code(info.error()), ErrorCode::SnapshotFailed);
  EXPECT_NE(info.error().text().find("not-there.wotmod"), std::string::npos) << info.error().text();
  EXPECT_TRUE(test::entry_names(backups()).empty());

  // A manifest that cannot be read stops it before anything is written.
  fs::remove_all(backups());
  write_file(state_dir / "manifest.ini", "not an ini line\n");
  auto unreadable = take();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(error_code(unreadable.error()), ErrorCode::Io);
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(SnapshotTake, LinksAreNotFollowedOutOfTheClient) {
  install();
  write_file(dir / "outside" / "secret.json", "secret");
  write_file(dir / "outside" / "mods" / "x.wotmod", "outside");
  // The configuration folder is a link to another folder; a mod to be removed is a
  // link; another lies in a folder that is a link out of the client.
  fs::remove_all(configs());
  fs::create_directory_symlink(dir / "outside", configs());
  fs::create_symlink(dir / "outside" / "secret.json", mods() / "linked.wotmod");
  fs::create_directory_symlink(dir / "outside" / "mods", mods() / "shared");

  auto info = take(false, {mods() / "linked.wotmod"});
  ASSERT_TRUE(info) << info.error().text();
  fs::path folder = backups() / info->id;
  EXPECT_FALSE(fs::exists(folder / "configs"));
  EXPECT_FALSE(serialize_snapshot_list({*info})[0]["parts"][2]["existed"].get<bool>());
  EXPECT_EQ(tree(folder / "removed" / "mods"),
            (std::map<std::string, std::string>{{"linked.wotmod", "[link] " + (dir / "outside" / "secret.json").native()}}));

  // Restored, the link is a link again; what it points to is never copied in.
  fs::remove(mods() / "linked.wotmod");
  ASSERT_TRUE(restore(info->id));
  EXPECT_EQ(fs::read_symlink(mods() / "linked.wotmod"), dir / "outside" / "secret.json");

  auto refused = take(false, {mods() / "shared" / "x.wotmod"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::SnapshotFailed);
  EXPECT_EQ(refused.error().text(), "refusing to copy " + (mods() / "shared" / "x.wotmod").native());
}

TEST_F(SnapshotTake, AMidwaySnapshotIsNoneAndGoesAtTheNextStart) {
  install();
  // A mods folder that resolves out of the client is not read.
  fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere / "1.36.0.1" / "velkaro.crosshair_9.9.mtmod", "not the client's");
  fs::rename(client.path / "mods", client.path / "mods.real");
  fs::create_directory_symlink(elsewhere, client.path / "mods");
  auto first = take();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(test::entry_names(backups() / first->id / "modpack").empty());
  EXPECT_FALSE(first->parts[0].existed);
  fs::remove(client.path / "mods");
  fs::rename(client.path / "mods.real", client.path / "mods");

  // The snapshot takes its name only when it is complete: what a kill leaves under its
  // working name, on the record it wrote first, is never listed, and the start-up's
  // settling of that record removes it.
  now.tm_sec = 1;
  auto second = take();
  ASSERT_TRUE(second);
  EXPECT_EQ(test::entry_names(backups()), (std::vector<std::string>{first->id, second->id}));
  std::string half;
  {
    recovery::WorkRecord record(state_dir, client.path, recovery::RecordKind::Snapshot);
    auto shelf = fsx::PinnedFolder::open(backups(), state_dir);
    ASSERT_TRUE(shelf);
    auto made = record.make_fresh_folder(*shelf, snapshot_id_of(now));
    ASSERT_TRUE(made) << made.error().text();
    half = *made;
    fs::copy(backups() / second->id, backups() / half, fs::copy_options::recursive);
  }
  EXPECT_EQ(read_snapshots(state_dir).size(), 2u);
  recover_data_root(state_root);
  EXPECT_FALSE(fs::exists(backups() / half));
  EXPECT_EQ(test::entry_names(backups()), (std::vector<std::string>{first->id, second->id}));

  // Pruning takes the oldest out of the list before it removes it.
  for (int i = 2; i < 12; ++i) {
    now.tm_sec = i;
    ASSERT_TRUE(take());
  }
  auto names = test::entry_names(backups());
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".vrk-new"); }), 0);
}

}  // namespace
}  // namespace velkaro

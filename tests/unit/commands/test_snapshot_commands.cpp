/*
 * Runs the snapshot commands against a client folder built for the test and checks the answers,
 * the backups in the client's state folder and the mod packages on disk. A clock that stands still
 * makes the ids predictable, since an id is the local time at which the snapshot was taken. The
 * tests also fix the order of the refusals: the operation lock first, then the client, then a
 * running game, then the id. The clock and the source of disk space are replaced for the whole
 * process and have to be put back.
 */
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "recovery/work_record.h"

#include "clients/client_state.h"
#include "clients/running_game.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_world.h"
#include "fixtures/process_fixture.h"
#include "platform/disk_space.h"
#include "platform/local_clock.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::read_file;
using test::write_file;

// The test keeps its own pointer to the clock it installs, so it can set the time through the
// public field. Month, minute and second stay zero unless set.
class FixedClock : public LocalClock {
 public:
  std::tm time{};
  std::tm now() const override { return time; }
};

// The paths build on each other in the order declared. The package folder is named after the
// version without its prefix and build number: "v.1.36.0.1 #1" gives mods/1.36.0.1.
struct SnapshotCommands : test::ClientWorld {
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  fs::path client = make("Tanki", {.version = "v.1.36.0.1 #1"});
  fs::path state_dir = client_state_dir(manager.state_root, client);
  fs::path package = client / "mods" / "1.36.0.1" / "velkaro.crosshair_1.0.mtmod";

  void SetUp() override {
    use_clients({client}, client);
    // Years count from 1900 and months from 0, so 125 with the month left at 0 is January 2025,
    // and the id becomes 20250115-120000.
    clock->time.tm_year = 125;
    clock->time.tm_mday = 15;
    clock->time.tm_hour = 12;
    set_local_clock(clock);
    write_file(package, "crosshair 1.0");
  }
  // The installed clock would otherwise outlive this test and set the time for the next one.
  void TearDown() override { set_local_clock(nullptr); }
  Json with(std::string id) const { return {{"clientPath", client.native()}, {"id", std::move(id)}}; }
  std::vector<std::string> ids(const Json& list) const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  }
};

TEST_F(SnapshotCommands, TakeListRestoreDelete) {
  auto empty = call(manager, "list_snapshots", {{"clientPath", nullptr}});
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value, Json::array());

  // Without a cached catalog the default patterns tell the mod pack's packages.
  auto taken = call(manager, "create_snapshot", {{"clientPath", client.native()}});
  ASSERT_TRUE(taken.ok) << taken.value;
  ASSERT_EQ(taken.value.size(), 1u);
  EXPECT_EQ(taken.value[0]["id"], "20250115-120000");
  EXPECT_EQ(taken.value[0]["date"], "2025-01-15 12:00:00");
  EXPECT_EQ(taken.value[0]["kind"], "manual");
  // The doubled braces are literal ones for fmt. The part records the folder it was copied from
  // and that this folder existed at the time.
  EXPECT_EQ(taken.value[0]["parts"][0], Json::parse(fmt::format(R"({{"name":"modpack","target":"{}","existed":true}})",
                                                                (client / "mods" / "1.36.0.1").native())));
  EXPECT_EQ(read_file(state_dir / "backups" / "20250115-120000" / "modpack" / "velkaro.crosshair_1.0.mtmod"),
            "crosshair 1.0");
  // The clock has not moved, so the plain id is taken and the second snapshot gets the suffix -2.
  // The list has the newest first.
  auto second = call(manager, "create_snapshot", {{"clientPath", nullptr}});
  EXPECT_EQ(ids(second.value), (std::vector<std::string>{"20250115-120000-2", "20250115-120000"}));

  fs::remove(package);
  auto restored = call(manager, "restore_snapshot", with("20250115-120000"));
  ASSERT_TRUE(restored.ok) << restored.value;
  // A restore takes no snapshot of its own, so the list is the same as before it.
  EXPECT_EQ(restored.value, second.value);
  EXPECT_EQ(read_file(package), "crosshair 1.0");

  auto deleted = call(manager, "delete_snapshot", with("20250115-120000-2"));
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(ids(deleted.value), std::vector<std::string>{"20250115-120000"});
  EXPECT_EQ(call(manager, "list_snapshots", {{"clientPath", client.native()}}).value, deleted.value);
}

TEST_F(SnapshotCommands, IdsThatNameNoSnapshot) {
  ASSERT_TRUE(call(manager, "create_snapshot", {{"clientPath", nullptr}}).ok);
  fs::create_directories(state_dir / "backups" / "20250101-000000");  // no snapshot.ini
  // What a killed commit set aside stays as it is: a refused restore changes nothing.
  fs::path aside = package.parent_path() / "velkaro.minimap_2.0.mtmod.vrk-old";
  write_file(aside, "minimap 2.0");
  // Joined to the backups folder, the empty id would name that folder itself and ".." the state
  // folder above it. The last id names a folder that does exist but holds no snapshot.ini.
  for (std::string id : {"", "..", "a", "1/2", "-", "../../..", "20250101-000000"}) {
    for (const char* command : {"delete_snapshot", "restore_snapshot"}) {
      auto answer = call(manager, command, with(id));
      ASSERT_FALSE(answer.ok) << command << " " << id;
      EXPECT_EQ(answer.value, (Json{{"code", "snapshot_missing"}, {"message", "no snapshot " + id}})) << command;
    }
  }
  // A deletion that followed one of these ids would have taken away one of the two folders or all
  // of them.
  EXPECT_EQ(test::entry_names(state_dir / "backups"), (std::vector<std::string>{"20250101-000000", "20250115-120000"}));
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(test::entry_names(package.parent_path()),
            (std::vector<std::string>{"velkaro.crosshair_1.0.mtmod", "velkaro.minimap_2.0.mtmod.vrk-old"}));
  // The command layer refuses a missing id before the command runs.
  auto no_id = call(manager, "delete_snapshot", {{"clientPath", nullptr}});
  EXPECT_FALSE(no_id.ok);
  EXPECT_TRUE(no_id.value.is_string());
}

TEST_F(SnapshotCommands, TheChecksComeInTheirOrder) {
  manager.operation_lock_timeout = 50ms;
  fs::path nowhere = fixture->dir / "nowhere";
  {
    // Busy before the client is looked at.
    auto guard = lock_operation(manager);
    for (const char* command : {"create_snapshot", "restore_snapshot", "delete_snapshot"}) {
      // The same arguments go to each command, though create_snapshot has no use for an id; the
      // extra one does no harm.
      auto answer = call(manager, command, {{"clientPath", nowhere.native()}, {"id", "x"}});
      EXPECT_EQ(answer.value, Json::parse(R"({"code":"busy","message":"another operation is running"})")) << command;
    }
    // Listing takes no lock.
    EXPECT_TRUE(call(manager, "list_snapshots", {{"clientPath", client.native()}}).ok);
  }
  for (const char* command : {"list_snapshots", "create_snapshot", "restore_snapshot", "delete_snapshot"}) {
    auto answer = call(manager, command, {{"clientPath", nowhere.native()}, {"id", "x"}});
    EXPECT_EQ(answer.value["code"], "client_not_found") << command;
  }

  // The game running: a snapshot is still taken; a restore, even of a bad id, is refused
  // before anything changes.
  ASSERT_TRUE(call(manager, "create_snapshot", {{"clientPath", nullptr}}).ok);
  fs::remove(package);
  test::GameProcess game(client);
  EXPECT_TRUE(call(manager, "create_snapshot", {{"clientPath", nullptr}}).ok);
  // The bad id gets client_running and not snapshot_missing, which shows that the game is looked
  // for before the id.
  for (std::string id : {"20250115-120000", "bad"}) {
    auto answer = call(manager, "restore_snapshot", with(id));
    EXPECT_EQ(answer.value, (Json{{"code", "client_running"}, {"message", "the game is running from " + client.native()}}));
  }
  EXPECT_FALSE(fs::exists(package));
}

TEST_F(SnapshotCommands, NotEnoughSpaceIsTheCommandsAnswer) {
  class NoRoom : public DiskSpaceSource {
   public:
    // A single disk mounted at the root covers any path, so the state folder is on it whatever its
    // location, with 1000 bytes free.
    std::vector<MountedDisk> disks() const override { return {{"/", 1000}}; }
  };
  set_disk_space_source(std::make_shared<NoRoom>());
  auto answer = call(manager, "create_snapshot", {{"clientPath", nullptr}});
  // Put back before the first ASSERT, which would leave the test and keep the full disk in place
  // for others.
  set_disk_space_source(nullptr);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "not_enough_space");
  // The 13 bytes are the package's content, "crosshair 1.0", and 64 MiB come on top as reserve:
  // 67108877 in all.
  EXPECT_EQ(answer.value["message"], fmt::format("a snapshot needs {} bytes, 1000 are free", 64 * 1024 * 1024 + 13));
  EXPECT_FALSE(fs::exists(state_dir / "backups"));
}

TEST_F(SnapshotCommands, TakingSettlesLeftoversOnlyWhileTheGameIsNotRunning) {
  // A commit killed while it placed packages: the retired package has no replacement,
  // and its record says so.
  const fs::path mods_dir = package.parent_path();
  {
    // The record is in use only inside this block, and is gone before a command looks at the
    // leftovers. The new file is announced before it is written and the old package is renamed
    // through the record, so the state on disk can be undone from it.
    recovery::WorkRecord record(state_dir, client);
    auto folder = fsx::PinnedFolder::open(mods_dir, client);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(record.will_stage(*folder, {package.filename().native() + ".part"}));
    write_file(package.native() + ".part", "crosshair 1.1, half written");
    ASSERT_TRUE(record.set_aside(*folder, package.filename().native()));
  }
  const fs::path retired = package.native() + ".vrk-old";
  ASSERT_TRUE(fs::exists(retired));
  {
    // Settling moves packages, which a running game may hold: the snapshot is taken
    // and the leftovers wait.
    test::GameProcess game(client);
    // The snapshot succeeds with the package missing from its place; only the settling is put off.
    auto taken = call(manager, "create_snapshot", {{"clientPath", client.native()}});
    ASSERT_TRUE(taken.ok) << taken.value;
    EXPECT_TRUE(fs::exists(retired));
    EXPECT_FALSE(fs::exists(package));
  }
  // The game object has ended with its block, so settling goes ahead: the retired package gets its
  // old name back and the half-written 1.1 is removed.
  auto taken = call(manager, "create_snapshot", {{"clientPath", client.native()}});
  ASSERT_TRUE(taken.ok) << taken.value;
  EXPECT_EQ(read_file(package), "crosshair 1.0");
  EXPECT_FALSE(fs::exists(retired));
  EXPECT_FALSE(fs::exists(package.native() + ".part"));
}

}  // namespace
}  // namespace velkaro

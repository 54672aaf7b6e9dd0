// A game client with the mod pack installed on real files, its state folder and a
// catalog, for the tests of the snapshot engine and the removal of the mod pack.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "platform/disk_space.h"
#include "snapshots/snapshot_restore.h"
#include "snapshots/snapshot_take.h"
#include "support/temp_dir.h"

namespace velkaro::test {

// A disk list that says what the test wants.
class FixedDisks : public DiskSpaceSource {
 public:
  // Empty until a test fills it. disks() returns a copy, so a change made here counts from the
  // next call.
  std::vector<MountedDisk> list;
  std::vector<MountedDisk> disks() const override { return list; }
};

// Takes the year and month as people write them, while std::tm counts years from 1900 and months
// from 0: 2025, 1 is stored as tm_year 125, tm_mon 0. The weekday, day of the year and DST flag
// stay zero, and nothing is normalized.
inline std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Every entry below the folder: files with their content, "[dir]" for folders and
// "[link] <target>" for links.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status does not follow links, so a root that is itself a link gives an empty map, as
  // does a missing root or a plain file. An empty folder gives the same result, so a test that
  // must tell these apart has to check for existence itself.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  // The iterator does not enter linked folders by default, so what lies behind a link never shows
  // up as content of this tree.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Keys are relative with forward slashes, so trees under different roots can be compared
    // directly, and the map's sorting hides the order in which the disk lists entries.
    std::string key = it->path().lexically_relative(root).generic_string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[key] = "[link] " + fs::read_symlink(it->path()).native();
    } else if (fs::is_directory(st)) {
      out[key] = "[dir]";
    } else {
      out[key] = read_file(it->path());
    }
  }
  return out;
}

// The file names are the ones install() puts into mods() and parked(), and category plus id gives
// the component names in the manifest, such as battle\crosshair. Change them together.
inline Catalog world_catalog() {
  Catalog catalog;
  for (auto [id, package, file] : {std::tuple{"crosshair", "velkaro.crosshair", "velkaro.crosshair_1.0.mtmod"},
                                    std::tuple{"minimap", "velkaro.minimap", "velkaro.minimap_2.0.mtmod"},
                                    std::tuple{"sound", "net.durnevaro.sound", "net.durnevaro.sound_1.0.mtmod"}}) {
    CatalogComponent c;
    c.id = id;
    c.package_id = package;
    c.file = file;
    c.version = "1.0";
    c.category = "battle";
    catalog.components.push_back(c);
  }
  return catalog_or_default(std::move(catalog));
}

// Members are initialized in the order declared, so dir has to stay above the paths built from it.
// client and state_dir are filled only in SetUp(), and the path helpers below depend on them.
struct SnapshotWorld : ::testing::Test {
  TempDir dir;
  std::filesystem::path state_root = dir / "state";
  std::filesystem::path roaming = dir / "roaming";
  std::filesystem::path client_folder = dir / "Tanki";
  GameClient client;
  std::filesystem::path state_dir;
  Catalog catalog = world_catalog();
  FixedDisks disks;
  // take() passes this fixed time instead of reading the clock; a test that needs another moment
  // changes it before the call.
  std::tm now = local_time(2025, 1, 15, 12, 0, 0);

  // The order matters: the client folder must be on disk before it is inspected, and the state
  // folder is derived from the path the inspection returned. The mod pack is not there yet; a test
  // that wants it calls install().
  void SetUp() override {
    write_client_folder(client_folder, {.version = "v.1.36.0.1 #1234"});
    client = *inspect_client(client_folder, ClientSource::Manual);
    state_dir = client_state_dir(state_root, client.path);
    std::filesystem::create_directories(state_dir);
  }

  std::filesystem::path mods() const { return client.mods_dir; }
  std::filesystem::path res_mods() const { return client.res_mods_dir; }
  std::filesystem::path configs() const { return modpack_config_dir(client.path); }
  std::filesystem::path parked() const { return state_dir / "disabled"; }
  std::filesystem::path backups() const { return state_dir / "backups"; }

  // Two packages of the mod pack and another author's mod, settings, a parked package
  // and the manifest of an installation of 2.4.0.
  void install() {
    write_file(mods() / "velkaro.crosshair_1.0.mtmod", "crosshair 1.0");
    write_file(mods() / "velkaro.minimap_2.0.mtmod", "minimap 2.0");
    write_file(mods() / "someone.else_1.0.wotmod", "someone else");
    write_file(res_mods() / "gui" / "flash" / "hangar.swf", "hangar");
    write_file(configs() / "config.json", R"({"crosshair":"old"})");
    write_file(configs() / "profiles.json", R"({"profiles":[]})");
    write_file(configs() / "extra" / "notes.txt", "notes");
    // The sound package lies only in the parked folder, which agrees with the manifest: it is
    // listed under components and disabled but not under files.
    write_file(parked() / "net.durnevaro.sound_1.0.mtmod", "sound 1.0");
    write_manifest("2.4.0");
  }

  // ASSERT_TRUE needs a function returning void, and a failure leaves only this function: the
  // caller goes on unless it checks for it.
  void write_manifest(const std::string& modpack) const {
    InstallManifest m;
    m.client = client.path;
    m.version = "1.36.0.1";
    m.mods = client.mods_dir;
    m.modpack = modpack;
    m.date = "2025-01-15 11:00:00";
    m.components = {"battle\\crosshair", "battle\\minimap", "battle\\sound"};
    m.files = {mods() / "velkaro.crosshair_1.0.mtmod", mods() / "velkaro.minimap_2.0.mtmod"};
    m.disabled = {"sound"};
    // The namespace is spelled out because the member of the same name hides the free function.
    ASSERT_TRUE(velkaro::write_manifest(state_dir, m));
  }

  // Reads client, catalog, now and disks at the moment of the call, so a test can alter them
  // between two snapshots.
  Result<SnapshotInfo> take(bool manual = true, const std::vector<std::filesystem::path>& files = {}) {
    return create_snapshot_files({state_dir, client, catalog, files, now, manual}, disks);
  }
  Result<SnapshotInfo> restore(const std::string& id) {
    return restore_snapshot_files({state_dir, client, catalog, roaming, id});
  }
};

}  // namespace velkaro::test

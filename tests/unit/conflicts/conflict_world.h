// One client with the mod pack, other authors' packages, res_mods files and snapshots on
// real files, for the conflict report and the restoring of missing packages.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "clients/client_state.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/zip_package_fixture.h"
#include "support/temp_dir.h"

namespace velkaro::test {

// The file name is derived: "alpha" and "1.0" give velkaro.alpha_1.0.mtmod, the name build()
// spells out when it writes that package, so the two have to change together.
inline CatalogComponent world_component(const std::string& id, const std::string& version,
                                        std::optional<std::string> sha256) {
  CatalogComponent c;
  c.id = id;
  c.package_id = "velkaro." + id;
  c.version = version;
  c.file = c.package_id + "_" + version + ".mtmod";
  c.category = "main";
  c.sha256 = std::move(sha256);
  return c;
}

inline ConflictRule rule(const std::string& id, std::vector<std::string> patterns, std::vector<std::string> components) {
  ConflictRule r;
  r.id = id;
  r.patterns = std::move(patterns);
  r.components = std::move(components);
  return r;
}

// Works byte by byte, which is enough for a hex digest; the cast is needed because std::toupper is
// undefined for a negative char.
inline std::string upper(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Components alpha (intact, its digest in upper case), beta (changed by hand), gamma
// (missing, no digest), delta (parked), epsilon (missing) and x (another version than
// the catalog's); snapshots 20250101-120000 and the newer 20250102-120000.
struct ConflictWorld {
  TempDir dir;
  ClientContext context;

  // Puts a client folder and a catalog in place but no package, manifest or snapshot, so a test
  // can start from an empty client or call build() to fill it.
  ConflictWorld() {
    write_client_folder(dir / "Tanki", {.version = "v.1.36.0.1 #1"});
    context.client = *inspect_client(dir / "Tanki", ClientSource::Manual);
    context.state_dir = dir / "state" / "clients" / "key";
    Catalog catalog;
    catalog.components = {world_component("alpha", "1.0", upper(sha256_hex("alpha 1.0"))),
                          world_component("beta", "1.0", sha256_hex("beta 1.0")),
                          world_component("gamma", "1.0", std::nullopt),
                          world_component("delta", "1.0", sha256_hex("delta 1.0")),
                          world_component("epsilon", "1.0", sha256_hex("epsilon 1.0")),
                          world_component("x", "2.0", sha256_hex("x 2.0"))};
    // A dependency is known by its package id in any case: build() writes it as OTHER.LIB, which
    // fits the pattern other.* below, yet no foreign entry is expected for it.
    DependencyComponent lib;
    lib.id = "lib";
    lib.package_id = "Other.Lib";
    lib.file = "Other.Lib_2.0.wotmod";
    catalog.dependencies = {lib};
    // Without a final slash an owned path is a plain prefix, so gui/flash also covers
    // gui/flashy.swf. The second path needs its backslashes and case evened out before it matches.
    catalog.owned_paths = {"gui/flash", "Scripts\\Client\\Velkaro/"};
    // A rule names just those of its components that are in place: crosshairs drops the missing
    // gamma, and minimap stays silent because delta is parked.
    catalog.conflicts = {rule("crosshairs", {"*crosshair*"}, {"alpha", "gamma", "beta"}),
                         rule("minimap", {"minimap*"}, {"delta"}), rule("hud", {"*hud*"}, {"alpha"}),
                         rule("ids", {"cross.*"}, {"alpha"}), rule("libs", {"other.*"}, {"alpha"})};
    context.catalog = std::make_shared<const Catalog>(catalog_or_default(std::move(catalog)));
  }

  std::filesystem::path mods() const { return context.client.mods_dir; }
  std::filesystem::path res_mods() const { return context.client.res_mods_dir; }
  std::filesystem::path snapshot(const std::string& id) const { return context.state_dir / "backups" / id; }

  // The date inside is the same for each snapshot, so the folder name, not this file, tells which
  // one is newer.
  void write_snapshot(const std::string& id) const {
    write_file(snapshot(id) / "snapshot.ini",
               utf16_ini_text({{"snapshot", {{"date", "2025-01-01 12:00:00"}, {"kind", "auto"}}}}));
  }

  void build() const {
    namespace fs = std::filesystem;
    const fs::path m = mods();
    write_file(m / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
    write_file(m / "velkaro.beta_1.0.mtmod", "changed by hand");
    write_file(context.state_dir / "disabled" / "velkaro.delta_1.0.mtmod", "delta 1.0");
    write_file(m / "velkaro.x_1.0.mtmod", "x 1.0");
    write_file(m / "old" / "velkaro.x_1.1.mtmod", "x 1.1");
    InstallManifest manifest;
    // Entries are category and id with either separator. gamma and epsilon are listed but have no
    // file in mods, which makes them missing; beta is reported as replaced without being listed.
    manifest.components = {"main\\alpha", "main\\gamma", "main/epsilon"};
    EXPECT_TRUE(write_manifest(context.state_dir, manifest));

    // The first two names become one when the backslash is turned, so together with
    // res/gui/flash/x.swf two owned paths are counted; gui/other.swf lies under none.
    write_zip_package(m / "SuperCrosshair_2.0.wotmod", {{"gui\\flash\\crosshair.swf", "a"},
                                                        {"gui/flash/crosshair.swf", "a"},
                                                        {"res/gui/flash/x.swf", "b"},
                                                        {"gui/other.swf", "c"},
                                                        {"meta.xml", meta_xml("Cross.Hair")}});
    std::vector<ZipEntry> scripts;
    // Added from m6 down to m0: the report has to sort them, shows m0 to m4 and still counts 7.
    for (int i = 6; i >= 0; --i) scripts.push_back({"Scripts/Client/Velkaro/m" + std::to_string(i) + ".pyc", "s"});
    write_zip_package(m / "MyMod_2.0.wotmod", scripts);
    write_zip_package(m / "hud_crosshair.wotmod", {{"readme.txt", "r"}});
    write_zip_package(m / "other.lib_2.0.wotmod",
                      {{"meta.xml", meta_xml("OTHER.LIB")}, {"gui/flash/lib.swf", "l"}, {"gui/flashy.swf", "f"}});
    write_zip_package(m / "copy_of_alpha.wotmod", {{"meta.xml", meta_xml("velkaro.alpha")}});
    // The walk reaches four levels: deep_1 is found and pairs with deep_2, while deeper_1, one
    // folder lower, is not, so deeper_2 has no partner.
    write_file(m / "a" / "b" / "c" / "deep_1.mtmod", "depth 4");
    write_file(m / "deep_2.wotmod", "top");
    write_file(m / "a" / "b" / "c" / "d" / "deeper_1.mtmod", "depth 5");
    write_file(m / "deeper_2.wotmod", "top");
    write_file(m / "minimap_1.wotmod", "not a zip");
    write_file(m / "readme.txt", "not a package");
    fs::create_directories(m / "folder.wotmod");
    fs::create_symlink(m / "deep_2.wotmod", m / "deep_link.wotmod");
    // Opening a FIFO for reading waits for a writer, and none comes, so a scan that did it would
    // hang.
    EXPECT_EQ(::mkfifo((m / "stuck_1.wotmod").c_str(), 0644), 0);

    write_file(res_mods() / "GUI" / "Flash" / "hangar.swf", "h");
    write_file(res_mods() / "GUI" / "flashy.swf", "f");
    write_file(res_mods() / "GUI" / "other.swf", "o");
    write_file(res_mods() / "scripts" / "client" / "velkaro" / "a.pyc", "p");

    write_snapshot("20250101-120000");
    // The intact epsilon is in the older snapshot and a damaged one in the newer, so the report
    // has to look past the newest copy.
    write_file(snapshot("20250101-120000") / "modpack" / "velkaro.epsilon_1.0.mtmod", "epsilon 1.0");
    write_file(snapshot("20250101-120000") / "mods" / "velkaro.gamma_1.0.mtmod", "gamma old");
    write_snapshot("20250102-120000");
    write_file(snapshot("20250102-120000") / "modpack" / "velkaro.epsilon_1.0.mtmod", "epsilon damaged");
    write_file(snapshot("20250102-120000") / "mods" / "velkaro.gamma_1.0.mtmod", "gamma newer mods");
    // gamma has no digest to check, so its newest copy is taken, and modpack comes before mods
    // within one snapshot.
    write_file(snapshot("20250102-120000") / "modpack" / "velkaro.gamma_1.0.mtmod", "gamma newer modpack");
    write_file(snapshot("20250102-120000") / "modpack" / "velkaro.beta_1.0.mtmod", "beta 1.0");
    write_file(snapshot("20250102-120000") / "modpack" / "notes.txt", "not a package");
    // Neither named like a snapshot nor given a snapshot.ini, so this copy must stay out of the
    // index.
    write_file(context.state_dir / "backups" / "not-a-snapshot" / "modpack" / "velkaro.gamma_1.0.mtmod", "x");
  }
};

}  // namespace velkaro::test

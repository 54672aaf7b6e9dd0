#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/client_world.h"
#include "fixtures/install_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/zip_package_fixture.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::file_contents;
using test::read_file;
using test::write_file;

using test::FixedProcesses;

// alpha, beta and delta have catalog digests, gamma has none.
struct RestoreMissing : test::ClientWorld {
  fs::path client = make("Tanki", {.version = "v.1.36.0.1 #1"});
  fs::path mods = client / "mods" / "1.36.0.1";
  fs::path state_dir = client_state_dir(manager.state_root, client);
  std::shared_ptr<FixedProcesses> processes = std::make_shared<FixedProcesses>();

  void SetUp() override {
    use_clients({client}, client);
    manager.operation_lock_timeout = 50ms;
    set_process_source(processes);
    OrderedJson doc = test::catalog_document("2.4.0");
    for (const char* id : {"alpha", "beta", "gamma", "delta"}) {
      OrderedJson c = test::component_entry(id, std::string("velkaro.") + id, "1.0");
      if (std::string(id) != "gamma") c["sha256"] = sha256_hex(std::string(id) + " 1.0");
      doc["components"].push_back(c);
    }
    test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  }
  void TearDown() override { set_process_source(nullptr); }

  void manifest(const std::vector<std::string>& components) const {
    InstallManifest m;
    m.components = components;
    ASSERT_TRUE(write_manifest(state_dir, m));
  }
  void copy_in(const std::string& snapshot, const std::string& name, const std::string& bytes) const {
    fs::path folder = state_dir / "backups" / snapshot;
    write_file(folder / "snapshot.ini", test::utf16_ini_text({{"snapshot", {{"kind", "manual"}}}}));
    write_file(folder / "modpack" / name, bytes);
  }
  test::ParsedAnswer restore() { return call(manager, "restore_missing", {{"clientPath", nullptr}}); }
};

TEST_F(RestoreMissing, RestoresWhatHasAVerifiedCopyAndReportsTheRest) {
  manifest({"main\\alpha", "main\\gamma", "main\\delta"});
  copy_in("20250102-120000", "velkaro.alpha_1.0.mtmod", "damaged");
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  copy_in("20250101-120000", "velkaro.gamma_1.0.mtmod", "gamma, checked only against its source");
  auto before = call(manager, "get_conflicts", {{"clientPath", nullptr}});
  EXPECT_EQ(before.value["missing"], Json::parse(R"([{"id":"alpha","snapshot":"20250101-120000"},
      {"id":"gamma","snapshot":"20250101-120000"},{"id":"delta","snapshot":null}])"));

  auto after = restore();  // the mods folder does not exist yet
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["missing"], Json::parse(R"([{"id":"delta","snapshot":null}])"));
  EXPECT_EQ(read_file(mods / "velkaro.alpha_1.0.mtmod"), "alpha 1.0");
  EXPECT_EQ(read_file(mods / "velkaro.gamma_1.0.mtmod"), "gamma, checked only against its source");
  auto rebuilt = read_manifest(state_dir);
  ASSERT_TRUE(rebuilt && *rebuilt);
  EXPECT_EQ((*rebuilt)->files.size(), 2u);

  // What is left has no copy: nothing to restore, nothing changed.
  auto files = file_contents(client);
  EXPECT_EQ(restore().value,
            Json::parse(R"({"code":"nothing_to_restore","message":"no snapshot has the missing packages"})"));
  EXPECT_EQ(file_contents(client), files);
}

// After a restore to an older release the catalog still describes the newer one: the
// missing package is the one the manifest lists, found by that name, though its digest
// is not the catalog's.
TEST_F(RestoreMissing, APackageOfAnOlderReleaseComesBackByTheNameTheManifestLists) {
  InstallManifest m;
  m.components = {"main\\alpha"};
  m.files = {mods / "velkaro.alpha_0.9.mtmod"};
  ASSERT_TRUE(write_manifest(state_dir, m));
  copy_in("20250102-120000", "velkaro.alpha_0.9.mtmod", "alpha 0.9");
  copy_in("20250101-120000", "velkaro.alpha_0.9.mtmod", "alpha 0.9");
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  auto before = call(manager, "get_conflicts", {{"clientPath", nullptr}});
  EXPECT_EQ(before.value["missing"], Json::parse(R"([{"id":"alpha","snapshot":"20250102-120000"}])"));
  auto after = restore();
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["missing"], Json::array());
  EXPECT_EQ(file_contents(mods), (std::map<std::string, std::string>{{"velkaro.alpha_0.9.mtmod", "alpha 0.9"}}));
}

// A component that was parked when the snapshot was taken has its copy only among the
// snapshot's parked packages: the lookup of the report and of the restore finds it there.
TEST_F(RestoreMissing, AParkedCopyInASnapshotCounts) {
  manifest({"main\\beta"});
  fs::path folder = state_dir / "backups" / "20250101-120000";
  write_file(folder / "snapshot.ini", test::utf16_ini_text({{"snapshot", {{"kind", "manual"}}}}));
  write_file(folder / "disabled" / "velkaro.beta_1.0.mtmod", "beta 1.0");
  auto before = call(manager, "get_conflicts", {{"clientPath", nullptr}});
  EXPECT_EQ(before.value["missing"], Json::parse(R"([{"id":"beta","snapshot":"20250101-120000"}])"));
  auto after = restore();
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["missing"], Json::array());
  EXPECT_EQ(read_file(mods / "velkaro.beta_1.0.mtmod"), "beta 1.0");
}

TEST_F(RestoreMissing, AReplacedPackageGivesWayToItsCopy) {
  write_file(mods / "velkaro.alpha_1.0.mtmod", "changed by hand");
  write_file(mods / "velkaro.beta_1.0.mtmod", "changed too");
  manifest({"main\\alpha", "main\\beta"});
  // The same name: overwritten in place. Another case is another file on Linux: the old one goes.
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  copy_in("20250101-120000", "Velkaro.Beta_1.0.mtmod", "beta 1.0");
  auto after = restore();
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["replaced"], Json::array());
  EXPECT_EQ(file_contents(mods), (std::map<std::string, std::string>{{"Velkaro.Beta_1.0.mtmod", "beta 1.0"},
                                                            {"velkaro.alpha_1.0.mtmod", "alpha 1.0"}}));
}

// A failure part way takes back what was put back before it: the client as it was.
TEST_F(RestoreMissing, AFailedCopyLeavesTheClientAsItWas) {
  manifest({"main\\alpha", "main\\beta"});
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  copy_in("20250101-120000", "velkaro.beta_1.0.mtmod", "beta 1.0");
  fs::create_directories(mods / "velkaro.beta_1.0.mtmod" / "a folder in the way");
  std::string manifest_before = read_file(state_dir / "manifest.ini");
  auto before = test::tree_digests(mods);
  auto failed = restore();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "io");
  EXPECT_EQ(test::tree_digests(mods), before);
  EXPECT_EQ(read_file(state_dir / "manifest.ini"), manifest_before);
  EXPECT_FALSE(fs::exists(state_dir / "work.vrk-record"));
}

// Someone's entries under the staging names of the copies: each stays whole, and the
// copies take names that nothing holds.
TEST_F(RestoreMissing, EntriesUnderTheStagingNamesStay) {
  manifest({"main\\alpha", "main\\beta"});
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  copy_in("20250101-120000", "velkaro.beta_1.0.mtmod", "beta 1.0");
  write_file(mods / "velkaro.beta_1.0.mtmod.part" / "keep.txt", "someone's");
  write_file(mods / "velkaro.alpha_1.0.mtmod.part", "the user's own");
  auto after = restore();
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(file_contents(mods), (std::map<std::string, std::string>{
                                     {"velkaro.alpha_1.0.mtmod", "alpha 1.0"},
                                     {"velkaro.alpha_1.0.mtmod.part", "the user's own"},
                                     {"velkaro.beta_1.0.mtmod", "beta 1.0"},
                                     {"velkaro.beta_1.0.mtmod.part/keep.txt", "someone's"}}));
  EXPECT_FALSE(fs::exists(state_dir / "work.vrk-record"));
}

// A file named like a retired or staged package that no record holds is the user's: it
// is no package, so the missing one comes back from the snapshot beside it.
TEST_F(RestoreMissing, NamesLikeAKilledCommitsAreNotTakenForItsWork) {
  manifest({"main\\alpha"});
  write_file(mods / "velkaro.alpha_1.0.mtmod.vrk-old", "the user's backup");
  write_file(mods / "velkaro.alpha_1.1.mtmod.part", "the user's download");
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  auto after = restore();
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(file_contents(mods), (std::map<std::string, std::string>{
                                     {"velkaro.alpha_1.0.mtmod", "alpha 1.0"},
                                     {"velkaro.alpha_1.0.mtmod.vrk-old", "the user's backup"},
                                     {"velkaro.alpha_1.1.mtmod.part", "the user's download"}}));
}

// A component parked when its package went missing comes back parked: it stays off.
TEST_F(RestoreMissing, APackageMissingFromTheParkedFolderComesBackThere) {
  manifest({"main\\alpha", "main\\beta"});
  InstallManifest m = **read_manifest(state_dir);
  m.disabled = {"beta"};
  ASSERT_TRUE(write_manifest(state_dir, m));
  write_file(mods / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  copy_in("20250101-120000", "velkaro.beta_1.0.mtmod", "beta 1.0");
  auto after = restore();
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["missing"], Json::array());
  EXPECT_FALSE(fs::exists(mods / "velkaro.beta_1.0.mtmod"));
  EXPECT_EQ(read_file(state_dir / "disabled" / "velkaro.beta_1.0.mtmod"), "beta 1.0");
  auto view = call(manager, "get_installation", {{"clientPath", nullptr}});
  ASSERT_TRUE(view.ok) << view.value;
  for (const auto& c : view.value["components"]) {
    if (c["id"] == "beta") {
      EXPECT_EQ(c["state"], "disabled");
    }
  }
}

TEST_F(RestoreMissing, ReportsOnlyAndRefusals) {
  // Duplicates and other mods alone give nothing to restore.
  write_file(mods / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  test::write_zip_package(mods / "other_1.0.wotmod", {{"meta.xml", test::meta_xml("velkaro.alpha")}});
  EXPECT_EQ(restore().value["code"], "nothing_to_restore");
  EXPECT_EQ(call(manager, "get_conflicts", {{"clientPath", nullptr}}).value["duplicates"],
            Json::parse(R"([{"packageId":"velkaro.alpha","files":["other_1.0.wotmod","velkaro.alpha_1.0.mtmod"],
                "ours":true}])"));

  manifest({"main\\beta"});
  copy_in("20250101-120000", "velkaro.beta_1.0.mtmod", "beta 1.0");
  processes->paths = {client / "Tanki.exe"};
  EXPECT_EQ(restore().value, (Json{{"code", "client_running"}, {"message", "the game is running from " + client.native()}}));
  EXPECT_FALSE(fs::exists(mods / "velkaro.beta_1.0.mtmod"));
  processes->paths.clear();
  {
    auto guard = lock_operation(manager);
    EXPECT_EQ(restore().value["code"], "busy");
    // The report takes no lock.
    EXPECT_TRUE(call(manager, "get_conflicts", {{"clientPath", nullptr}}).ok);
  }

  // An unsupported client still gets a report, but no restore.
  fs::path old = make("Old", {.version = "v.1.34.0.0 #1"});
  auto report = call(manager, "get_conflicts", {{"clientPath", old.native()}});
  ASSERT_TRUE(report.ok) << report.value;
  EXPECT_EQ(call(manager, "restore_missing", {{"clientPath", old.native()}}).value["code"], "client_unsupported");
  EXPECT_EQ(call(manager, "get_conflicts", {{"clientPath", (fixture->dir / "none").native()}}).value["code"],
            "client_not_found");
}

// A mods folder that is a link out of the client: no copy lands there and no file there
// is removed.
TEST_F(RestoreMissing, NothingIsWrittenOrRemovedThroughALinkOutOfTheClient) {
  const fs::path decoy = fixture->dir / "decoy";
  for (const char* name : {"velkaro.alpha_1.0.mtmod", "Velkaro.Beta_1.0.mtmod", "velkaro.beta_1.0.mtmod"}) {
    write_file(decoy / name, "decoy");
  }
  const auto before = file_contents(decoy);
  manifest({"main\\alpha", "main\\beta"});
  copy_in("20250101-120000", "velkaro.alpha_1.0.mtmod", "alpha 1.0");
  copy_in("20250101-120000", "Velkaro.Beta_1.0.mtmod", "beta 1.0");

  fs::create_directories(mods.parent_path());
  fs::create_directory_symlink(decoy, mods);
  auto refused = restore();
  EXPECT_EQ(refused.value["code"], "invalid_path") << refused.value;
  EXPECT_EQ(file_contents(decoy), before);
}

}  // namespace
}  // namespace velkaro

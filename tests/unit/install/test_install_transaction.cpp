#include <gtest/gtest.h>

#include "clients/game_version.h"
#include "digest/sha256.h"
#include "fixtures/install_fixture.h"
#include "install/install_transaction.h"
#include "install/manifest.h"
#include "snapshots/snapshot_list.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

CatalogComponent component(const std::string& id) {
  CatalogComponent c;
  c.id = id;
  c.package_id = "velkaro." + id;
  c.version = "1.0";
  c.file = "velkaro." + id + "_1.0.mtmod";
  c.category = "visual";
  return c;
}

DownloadedPackage downloaded(const std::string& id, const std::string& bytes) {
  std::string file = "velkaro." + id + "_1.0.mtmod";
  return {{id, file, "https://example.invalid/" + file, sha256_hex(bytes), bytes.size()}, bytes};
}

struct InstallTransactionTest : ::testing::Test {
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
    fs::create_directories(client.path);
  }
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
    ASSERT_TRUE(run_install_transaction(std::move(t))) << c.what;
    EXPECT_EQ(read_snapshots(state_dir).size(), c.expected ? 1u : 0u) << c.what;
    EXPECT_EQ(read_file(mods("velkaro.alpha_1.0.mtmod")), "alpha 2.5.0") << c.what;
    EXPECT_FALSE(fs::exists(client.res_mods_dir / "other.swf")) << c.what;
  }
}

TEST_F(InstallTransactionTest, WhenTheUndoFailsTooTheSnapshotPutsTheClientBack) {
  write_file(mods("velkaro.alpha_1.0.mtmod"), "alpha 2.4.0");
  InstallManifest m;
  m.client = client.path;
  m.mods = client.mods_dir;
  m.modpack = "2.4.0";
  ASSERT_TRUE(write_manifest(state_dir, m));

  auto t = transaction({downloaded("alpha", "alpha 2.5.0"), downloaded("beta", "beta 2.5.0")});
  // The second package cannot be placed, and the old alpha cannot be put back.
  t.move = [](const fs::path& from, const fs::path& to) -> Status {
    if (to.filename() == "velkaro.beta_1.0.mtmod") return std::unexpected(AppError::io_errno(EIO, "placing beta"));
    if (from.filename() == "velkaro.alpha_1.0.mtmod.vrk-old") {
      return std::unexpected(AppError::io_errno(EIO, "restoring alpha"));
    }
    return move_without_replacing(from, to);
  };
  auto result = run_install_transaction(std::move(t));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_code(result.error()), ErrorCode::RollbackFailed);
  EXPECT_EQ(result.error().text(), "placing beta");
  EXPECT_EQ(read_file(mods("velkaro.alpha_1.0.mtmod")), "alpha 2.4.0");
  EXPECT_FALSE(fs::exists(mods("velkaro.beta_1.0.mtmod")));
  auto manifest = read_manifest(state_dir);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->modpack, "2.4.0");
  EXPECT_EQ(read_snapshots(state_dir).size(), 1u);
}

TEST_F(InstallTransactionTest, BytesThatChangedSinceTheDownloadStopItBeforeAnyWrite) {
  auto package = downloaded("alpha", "alpha 2.5.0");
  package.bytes[0] = 'A';
  fs::create_directories(client.mods_dir);
  auto result = run_install_transaction(transaction({package}));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_code(result.error()), ErrorCode::ChecksumMismatch);
  EXPECT_TRUE(fs::is_empty(client.mods_dir));
  EXPECT_FALSE(fs::exists(state_dir));
}

}  // namespace
}  // namespace velkaro

/*
 * Runs installation plans against real files in a temporary directory and then compares the
 * folders, the manifest and client.ini with what is expected. The fixture keeps one ApplyPlan; a
 * test lays old files on disk, adds packages to the plan and applies it, sometimes several times
 * over the same tree. plan.replace decides whether a run replaces the whole mod pack or only adds
 * packages. The last test stands apart from the fixture: a child process applies the same plan and
 * is killed at one file call after another, so parent and child must build identical plans from
 * the same root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "clients/game_version.h"
#include "deploy/apply.h"
#include "deploy/ini.h"
#include "deploy/manifest.h"
#include "digest/checksum.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/own_record.h"
#include "support/killed_run.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

CatalogComponent component(std::string id, std::string category) {
  return test::catalog_component(id, "2.0", std::move(category));
}

class ApplyTest : public ::testing::Test {
 protected:
  // Creates only the mods folder. The state directory does not exist yet when a test begins, so
  // tests that write no old manifest also cover a first run.
  void SetUp() override {
    plan.state_dir = dir / "state";
    plan.client.path = dir / "Tanki";
    plan.client.mods_dir = dir / "Tanki" / "mods" / "1.36.0.0";
    plan.client.res_mods_dir = dir / "Tanki" / "res_mods" / "1.36.0.0";
    plan.client.version = *parse_game_version("1.36.0.0");
    plan.catalog.modpack_version = "2025.2";
    // Ownership goes by file name: velkaro.retired_1.0.mtmod is owned although no catalog
    // component has that id, while other.author_1.0.wotmod is foreign and has to survive.
    plan.catalog.owned_patterns = {"velkaro.*.mtmod"};
    plan.catalog.components = {component("velkaro.sight", "visual"), component("velkaro.zoom", "camera"),
                               component("velkaro.hud", "visual")};
    plan.release_version = "2025.2";
    fs::create_directories(mods());
  }
  fs::path mods() const { return plan.client.mods_dir; }
  fs::path parked() const { return plan.state_dir / "disabled"; }
  // Digest and size are taken from the same bytes, so a package passes verification unless a test
  // changes them afterwards. The id velkaro.sight gives the file velkaro.sight_2.0.mtmod.
  void add_package(const std::string& id, const std::string& bytes) {
    plan.packages.push_back({{id, id + "_2.0.mtmod", "https://cdn.durnevaro.ru/" + id, sha256_hex(bytes), bytes.size()}, bytes});
  }
  // A missing folder reads as an empty list, so a test can check parked() whether or not a run
  // created it.
  std::vector<std::string> names(const fs::path& folder) const {
    return fs::exists(folder) ? test::entry_names(folder) : std::vector<std::string>{};
  }

  test::TempDir dir;
  ApplyPlan plan;
};

TEST_F(ApplyTest, FullInstallationReplacesEveryModPackFile) {
  const fs::path old_mods = dir / "Tanki" / "mods" / "1.35.0.0";
  test::write_file(mods() / "velkaro.sight_1.0.mtmod", "old sight");
  test::write_file(mods() / "velkaro.retired_1.0.mtmod", "owned by pattern");
  test::write_file(mods() / "other.author_1.0.wotmod", "foreign");
  test::write_file(old_mods / "velkaro.zoom_1.0.mtmod", "recorded under the old folder");
  test::write_file(dir / "elsewhere" / "velkaro.zoom_1.0.mtmod", "recorded outside the client");
  test::write_file(parked() / "velkaro.hud_1.0.mtmod", "old parked hud");
  InstallManifest old;
  old.client = plan.client.path;
  old.modpack = "2025.1";
  old.components = {"visual\\velkaro.sight", "gone\\velkaro.retired"};
  // Two of these recorded paths lie inside the client folder and are removed, even the one under
  // another game version. The third lies outside it and must stay, although the manifest lists it.
  old.files = {old_mods / "velkaro.zoom_1.0.mtmod", mods() / "velkaro.sight_1.0.mtmod",
               dir / "elsewhere" / "velkaro.zoom_1.0.mtmod"};
  old.dependencies = {{"lib.a", "lib.a_1.wotmod", "ab", false}};
  ASSERT_TRUE(write_manifest(plan.state_dir, old));

  add_package("velkaro.zoom", "zoom 2");
  add_package("velkaro.sight", "sight 2");
  add_package("velkaro.hud", "hud 2");
  plan.parked_ids = {"velkaro.hud"};
  auto ids = test::apply_on_own_record(plan);
  ASSERT_TRUE(ids) << ids.error().text();
  // The ids come back in the order the packages were added, parked ones included, whereas the
  // manifest lists below follow the order of the catalog.
  EXPECT_EQ(ids->ids, (std::vector<std::string>{"velkaro.zoom", "velkaro.sight", "velkaro.hud"}));

  EXPECT_EQ(names(mods()), (std::vector<std::string>{"other.author_1.0.wotmod", "velkaro.sight_2.0.mtmod",
                                                     "velkaro.zoom_2.0.mtmod"}));
  EXPECT_EQ(names(parked()), (std::vector<std::string>{"velkaro.hud_2.0.mtmod"}));
  EXPECT_TRUE(names(old_mods).empty());
  EXPECT_EQ(test::read_file(dir / "elsewhere" / "velkaro.zoom_1.0.mtmod"), "recorded outside the client");

  auto m = read_manifest(plan.state_dir);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->modpack, "2025.2");
  EXPECT_EQ((*m)->version, "1.36.0.0");
  EXPECT_EQ((*m)->mods, mods());
  // The component list is built anew by a full installation: the old item gone\velkaro.retired is
  // dropped, and the parked hud is still listed as installed.
  EXPECT_EQ((*m)->components,
            (std::vector<std::string>{"visual\\velkaro.sight", "camera\\velkaro.zoom", "visual\\velkaro.hud"}));
  // Only enabled packages are recorded as files; the parked one appears by id in the disabled list
  // instead.
  EXPECT_EQ((*m)->files, (std::vector<fs::path>{mods() / "velkaro.sight_2.0.mtmod", mods() / "velkaro.zoom_2.0.mtmod"}));
  EXPECT_EQ((*m)->disabled, (std::vector<std::string>{"velkaro.hud"}));
  // The dependency comes from the old manifest, as the plan names none. Losing it here would lose
  // the record of who installed that library.
  EXPECT_EQ((*m)->dependencies.size(), 1u);
  EXPECT_NE((*m)->date, "");

  auto client_ini = load_ini(plan.state_dir / "client.ini");
  ASSERT_TRUE(client_ini && *client_ini);
  EXPECT_EQ((*client_ini)->get("client", "mods"), display_path(mods()));
}

// A recorded path is judged by where its folder really is, not by its text.
TEST_F(ApplyTest, RecordedPathsThroughLinksOutOfTheClientStay) {
  const fs::path outside = dir / "shared";
  const fs::path inside = dir / "Tanki" / "mods" / "1.35.0.0";
  test::write_file(outside / "velkaro.zoom_1.0.mtmod", "another client's");
  test::write_file(inside / "velkaro.sight_1.0.mtmod", "old sight");
  // Both links sit inside the client folder by their text. linked-out leads to a folder beside the
  // client, so its file must survive; linked-in leads back into the client, so its file is
  // retired.
  fs::create_directory_symlink(outside, dir / "Tanki" / "linked-out");
  fs::create_directory_symlink(inside, dir / "Tanki" / "linked-in");
  InstallManifest old;
  old.client = plan.client.path;
  old.files = {dir / "Tanki" / "linked-out" / "velkaro.zoom_1.0.mtmod",
               dir / "Tanki" / "linked-in" / "velkaro.sight_1.0.mtmod"};
  ASSERT_TRUE(write_manifest(plan.state_dir, old));

  add_package("velkaro.zoom", "zoom 2");
  auto ids = test::apply_on_own_record(plan);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(test::read_file(outside / "velkaro.zoom_1.0.mtmod"), "another client's");
  EXPECT_TRUE(names(inside).empty());
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.zoom_2.0.mtmod"}));
}

// A pattern broad enough to own the staged ".part" names must not retire them.
TEST_F(ApplyTest, StagedFilesAreNeverRetired) {
  // This pattern also matches velkaro.sight_2.0.mtmod.part. If the staged file were retired with
  // the old ones, nothing would be left to move to the final name.
  plan.catalog.owned_patterns = {"velkaro.*"};
  test::write_file(mods() / "velkaro.sight_1.0.mtmod", "old sight");
  add_package("velkaro.sight", "sight 2");
  add_package("velkaro.hud", "hud 2");
  plan.parked_ids = {"velkaro.hud"};
  auto ids = test::apply_on_own_record(plan);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.sight_2.0.mtmod"}));
  EXPECT_EQ(names(parked()), (std::vector<std::string>{"velkaro.hud_2.0.mtmod"}));

  // The second half adds one package to the tree the first half left, this time through the path
  // that retires other versions of the applied components only.
  plan.replace = false;
  plan.catalog.components.push_back(component("velkaro.x", "misc"));
  plan.catalog.components.back().file = "velkaro.x_2.0.mtmod.part";  // its other versions end in ".part"
  plan.packages.clear();
  plan.parked_ids.clear();
  add_package("velkaro.x", "x 2");
  // The final name itself ends in .part, so a staged file for it resembles another version of the
  // component. The new file must still arrive whole under its own name.
  plan.packages[0].package.file = "velkaro.x_3.0.mtmod.part";
  ids = test::apply_on_own_record(plan);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(test::read_file(mods() / "velkaro.x_3.0.mtmod.part"), "x 2");
}

TEST_F(ApplyTest, AddingPackagesRetiresOnlyOtherVersionsOfThoseComponents) {
  test::write_file(mods() / "velkaro.sight_1.0.mtmod", "old sight");
  test::write_file(parked() / "velkaro.sight_0.5.mtmod", "parked old sight");
  test::write_file(mods() / "velkaro.zoom_1.0.mtmod", "other component");
  test::write_file(mods() / "velkaro.retired_1.0.mtmod", "owned, no applied component");
  // With replace off, only files of the applied component are retired, in the mods folder and the
  // parked folder alike. The zoom package and the owned file without a component both stay.
  plan.replace = false;
  add_package("velkaro.sight", "sight 2");
  auto ids = test::apply_on_own_record(plan);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.retired_1.0.mtmod", "velkaro.sight_2.0.mtmod",
                                                     "velkaro.zoom_1.0.mtmod"}));
  EXPECT_TRUE(names(parked()).empty());
  auto m = read_manifest(plan.state_dir);
  ASSERT_TRUE(m && *m);
  // No manifest existed, so the list reflects what is on disk: zoom is included though it was not
  // applied, and velkaro.retired is left out because the catalog has no such component.
  EXPECT_EQ((*m)->components, (std::vector<std::string>{"visual\\velkaro.sight", "camera\\velkaro.zoom"}));
}

TEST_F(ApplyTest, FailuresLeaveTheClientAsItWas) {
  test::write_file(mods() / "velkaro.sight_1.0.mtmod", "old sight");
  auto before = names(mods());

  // A package that does not match its digest.
  add_package("velkaro.sight", "sight 2");
  // Only the digest is wrong; the size still fits the bytes, so the failure has to come from the
  // checksum.
  plan.packages[0].package.sha256 = sha256_hex("something else");
  auto ids = test::apply_on_own_record(plan);
  ASSERT_FALSE(ids);
  EXPECT_EQ(error_code(ids.error()), ErrorCode::ChecksumMismatch);
  EXPECT_EQ(names(mods()), before);

  // A target that cannot be replaced: the commit undoes itself.
  plan.packages.clear();
  add_package("velkaro.sight", "sight 2");
  add_package("velkaro.zoom", "zoom 2");
  // A file cannot be renamed over a non-empty folder, so committing zoom fails. Sight comes first
  // in the plan and may already be in place by then, which is why its old version must be brought
  // back.
  test::write_file(mods() / "velkaro.zoom_2.0.mtmod" / "inside", "x");
  ids = test::apply_on_own_record(plan);
  ASSERT_FALSE(ids);
  EXPECT_EQ(error_code(ids.error()), ErrorCode::Io);
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.sight_1.0.mtmod", "velkaro.zoom_2.0.mtmod"}));
  EXPECT_EQ(test::read_file(mods() / "velkaro.sight_1.0.mtmod"), "old sight");
  // The manifest must not describe an installation that was undone.
  EXPECT_FALSE(fs::exists(plan.state_dir / "manifest.ini"));
  // Clears the obstacle, so that the next failure can only come from the manifest. The plan still
  // holds both packages.
  fs::remove_all(mods() / "velkaro.zoom_2.0.mtmod");

  // An unreadable manifest stops a full installation before anything moves.
  test::write_file(plan.state_dir / "manifest.ini", "[install\n");
  ids = test::apply_on_own_record(plan);
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().text().starts_with("ini: "));
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.sight_1.0.mtmod"}));
}

// A process killed at any file call of an installation leaves each package file whole
// under its name, old or new, or, in the middle of the commit, absent with the old one
// beside it as ".vrk-old"; never a partial file. The next installation completes.
TEST(ApplyKilled, NoPartialFileUnderItsNameAndTheNextRunCompletes) {
  // Shared by parent and child. Both derive plan and contents from the root alone, so the parent
  // knows which bytes the child was writing.
  struct World {
    ApplyPlan plan;
    std::map<std::string, std::string> old_bytes, new_bytes;
    // The plan over `root`; with `write_old`, the old packages written there anew.
    World(const fs::path& root, bool write_old) {
      plan.state_dir = root / "state";
      plan.client.path = root / "Tanki";
      plan.client.mods_dir = root / "Tanki" / "mods" / "1.36.0.0";
      plan.client.version = *parse_game_version("1.36.0.0");
      plan.catalog.owned_patterns = {"velkaro.*.mtmod"};
      plan.release_version = "2025.2";
      // Only the parent resets the tree. The child passes false, because it has to work on the
      // files the parent has just laid out.
      if (write_old) {
        fs::remove_all(plan.state_dir);
        fs::remove_all(plan.client.path);
      }
      for (int i = 0; i < 6; ++i) {
        const std::string id = "velkaro.c" + std::to_string(i);
        const std::string name = id + "_2.0.mtmod";
        plan.catalog.components.push_back(component(id, "visual"));
        // Old and new packages share one file name, so the content alone tells them apart. The new
        // sizes differ by index: c0 has 200004 bytes and c5 has 200009.
        old_bytes[name] = "old " + std::string(200'000, 'o');
        new_bytes[name] = "new " + std::string(200'000 + i, 'n');
        if (write_old) test::write_file(plan.client.mods_dir / name, old_bytes[name]);
      }
      for (const auto& [name, bytes] : new_bytes) {
        // The id is the part before the first underscore: velkaro.c0_2.0.mtmod gives velkaro.c0.
        const std::string id = name.substr(0, name.find('_'));
        plan.packages.push_back({{id, name, "https://cdn.durnevaro.ru/" + id, sha256_hex(bytes), bytes.size()}, bytes});
      }
    }
  };
  // The child's whole job, placed before anything that would touch the tree. _exit ends the
  // process at once, without returning into the test framework, and the exit code carries the
  // result.
  if (auto killed_run = test::killed_run_world()) _exit(test::apply_on_own_record(World(*killed_run, false).plan) ? 0 : 1);
  if (!test::can_kill_at_calls()) GTEST_SKIP() << "no call counter in this build";

  test::TempDir dir;
  const std::vector<fs::path> roots = {dir / "state", dir / "Tanki"};
  // Built for its effect on disk: the counted run needs the same old packages as the killed runs.
  const World first(dir.path(), true);
  // Call number 0 kills nothing: the run finishes and yields the list of file calls, each of which
  // then gets a round of its own.
  const test::KilledRun counted = test::run_killed_at(dir.path(), roots, 0);
  ASSERT_TRUE(counted.finished()) << counted.child.err;
  ASSERT_FALSE(counted.calls.empty());
  for (const test::CountedCall& call : counted.calls) {
    // Starts from a fresh tree in each round; leftovers of the previous kill would shift the
    // sequence of calls.
    World w(dir.path(), true);
    const test::KilledRun run = test::run_killed_at(dir.path(), roots, call.n);
    const std::string at = call.text();
    // Makes sure the child died at the very call that was counted. Otherwise the round would
    // examine a different moment than the one it reports.
    ASSERT_TRUE(run.killed() && !run.calls.empty() && run.calls.back().same_place(call)) << at << ": " << run.child.err;
    for (const auto& [name, old] : w.old_bytes) {
      const fs::path target = w.plan.client.mods_dir / name;
      const fs::path retired = target.native() + ".vrk-old";
      if (fs::exists(target)) {
        const std::string bytes = test::read_file(target);
        EXPECT_TRUE(bytes == old || bytes == w.new_bytes[name]) << name << " killed at " << at;
      } else {
        EXPECT_TRUE(fs::exists(retired) && test::read_file(retired) == old) << name << " killed at " << at;
      }
    }
    // Applies the same plan to whatever the killed child left behind, without resetting the tree
    // first.
    auto again = test::apply_on_own_record(w.plan);
    ASSERT_TRUE(again) << again.error().text();
    for (const auto& [name, bytes] : w.new_bytes) EXPECT_EQ(test::read_file(w.plan.client.mods_dir / name), bytes);
    for (const auto& name : test::entry_names(w.plan.client.mods_dir)) {
      EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".vrk-old")) << name << " killed at " << at;
    }
  }
}

}  // namespace
}  // namespace velkaro

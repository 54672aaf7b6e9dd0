/*
 * Runs whole installations of the mod pack against a local release service and library host, and
 * compares the client folder and the manager's state folder before and after. An installation
 * reads its request, checks that the game is not running, gets the release, downloads and verifies
 * the packages, and only then changes the client. Several tests make one of these stages fail and
 * expect the client's files to be as before. Later installations in a test build on the earlier
 * ones, so their order decides which packages are live, which are parked and which snapshots
 * exist.
 */
#include <chrono>
#include <future>
#include <thread>

#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "install_world.h"
#include "snapshots/snapshot_list.h"
#include "support/release_service.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::read_file;
using test::tree_digests;
using test::TestReply;
using test::write_file;

// A folder that does not exist gives an empty set, so tests can compare it without asking first.
// Only direct entries are listed, subfolders among them.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().native());
  return out;
}

using InstallModpack = test::InstallWorld;

TEST_F(InstallModpack, InstallsTheSelectionWithWhatItNeedsAndNothingElse) {
  Release release = publish();
  write_file(res_mods / "other.txt", "someone else's");
  // One id is asked for and three components arrive: beta because alpha needs it, and gamma
  // because it is required. Delta is in the release but nothing asks for it.
  auto answer = install({"alpha"});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(state_of(answer.value, "alpha"), "enabled");
  EXPECT_EQ(state_of(answer.value, "beta"), "enabled");
  EXPECT_EQ(state_of(answer.value, "gamma"), "enabled");  // required
  EXPECT_EQ(state_of(answer.value, "delta"), "absent");
  EXPECT_EQ(answer.value["modpackVersion"], "2.4.0");

  EXPECT_EQ(names_in(mods), (std::set<std::string>{file("alpha"), file("beta"), file("gamma"), lib.file}));
  for (const auto& p : release.packages) {
    // Delta was not selected, so there is no file of it to compare.
    if (p.id == "delta") continue;
    EXPECT_EQ(sha256_hex(read_file(mods / p.file)), p.sha256) << p.id;
  }
  EXPECT_EQ(read_file(mods / lib.file), "library bytes");
  // The exact set also shows what is not there: no leftovers of the downloads and no backups
  // folder.
  EXPECT_EQ(names_in(state_dir), (std::set<std::string>{"manifest.ini", "client.ini", "notices"}));
  auto manifest = read_manifest(state_dir);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->modpack, "2.4.0");
  ASSERT_EQ((*manifest)->dependencies.size(), 1u);
  // The installation fetched this library itself, so it is not recorded as the user's own.
  EXPECT_FALSE((*manifest)->dependencies[0].user);
  EXPECT_EQ(read_file(res_mods / "other.txt"), "someone else's");
  // A package that is not needed is not even downloaded.
  EXPECT_EQ(service.server.request_count(service.package_path(file("delta"))), 0u);
}

TEST_F(InstallModpack, AReinstallRetiresWhatIsNotSelectedAndKeepsParkedOnesParked) {
  publish();
  ASSERT_TRUE(install({"alpha", "delta"}).ok);
  // After this loop delta and alpha are parked, while beta and gamma are still live. Switching
  // alpha off does not touch beta, which alpha needs but which does not need alpha.
  for (const char* id : {"delta", "alpha"}) {
    auto parked = call(manager, "set_component_enabled", {{"clientPath", nullptr}, {"componentId", id}, {"enabled", false}});
    ASSERT_TRUE(parked.ok) << parked.value;
  }
  Release next = publish("2.5.0");
  auto answer = install({"delta"});
  ASSERT_TRUE(answer.ok) << answer.value;
  // Selecting a component again does not switch it on: delta was parked before and stays parked.
  EXPECT_EQ(state_of(answer.value, "delta"), "disabled");
  EXPECT_EQ(state_of(answer.value, "alpha"), "absent");
  EXPECT_EQ(state_of(answer.value, "beta"), "absent");
  EXPECT_EQ(state_of(answer.value, "gamma"), "enabled");
  EXPECT_EQ(answer.value["modpackVersion"], "2.5.0");
  // The library stays: it was installed before and nothing removes it here.
  EXPECT_EQ(names_in(mods), (std::set<std::string>{file("gamma"), lib.file}));
  EXPECT_EQ(names_in(state_dir / "disabled"), std::set<std::string>{file("delta")});
  // The last of the four packages is delta. Its parked copy is the one from 2.5.0, so parked
  // components are brought up to date too.
  EXPECT_EQ(sha256_hex(read_file(state_dir / "disabled" / file("delta"))), next.packages[3].sha256);
  // The earlier installation is kept in an automatic snapshot.
  auto snapshots = read_snapshots(state_dir);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_FALSE(snapshots[0].manual);
  fs::path kept = state_dir / "backups" / snapshots[0].id;
  // The snapshot keeps live and parked packages apart, just as they stood before the reinstall, so
  // a restore can put each back where it was.
  EXPECT_EQ(names_in(kept / "modpack"), (std::set<std::string>{file("beta"), file("gamma")}));
  EXPECT_EQ(names_in(kept / "disabled"), (std::set<std::string>{file("alpha"), file("delta")}));
}

TEST_F(InstallModpack, EachEarlyFailureLeavesBothTreesAsTheyWere) {
  publish();
  write_file(mods / "Other.wotmod", "another author's");
  write_file(res_mods / "gui" / "flash.swf", "another author's");
  ASSERT_TRUE(install({"alpha"}).ok);
  const std::string api_url = manager.api_url;

  struct Case {
    std::string what;
    std::function<void()> arrange;
    // Each key given here replaces the whole value of that key in the default request below.
    Json request_changes;
    std::string code;
    std::string message;  // empty: any
  };
  std::vector<Case> cases = {
      {"service down", [&] { manager.api_url = "http://127.0.0.1:9"; }, {}, "offline",
       "the release server is unreachable"},
      {"service failing", [&] { service.server.reply(std::string(test::kLatestReleasePath), TestReply::with_status(503)); },
       {}, "offline", "the release server is unreachable"},
      {"waiting", [&] { publish("2.5.0", "waiting"); }, {}, "release_unavailable", "no release supports this client yet"},
      {"missing package",
       [&] {
         Release r = publish("2.5.0");
         // Delta is the last package in the list, so this takes away exactly the one that the
         // request asks for.
         r.packages.pop_back();
         service.answer(r);
       },
       {{"components", {"delta"}}}, "release_unavailable", "the release has no package delta"},
      {"bad digest",
       [&] {
         publish("2.5.0");
         std::string bytes = service.bytes.at(file("beta"));
         // One flipped bit keeps the length the same, so the damage can be noticed only by the
         // digest.
         bytes.back() ^= 1;
         service.server.reply(service.package_path(file("beta")), TestReply::ok(bytes));
       },
       {}, "checksum_mismatch", ""},
      {"library from elsewhere",
       [&] {
         DependencyComponent moved = lib;
         moved.source_url = "https://example.org/other.lib_2.0.wotmod";
         moved.sha256 = sha256_hex("a newer library");  // the installed copy is outdated now
         write_catalog({moved});
         publish("2.5.0");
       },
       {}, "untrusted_host", "refusing a download from https://example.org/other.lib_2.0.wotmod"},
      {"unknown excluded id", [&] { publish("2.5.0"); }, {{"excludedDependencies", {"ghost"}}}, "unknown_component",
       "unknown dependency ghost"},
      {"a library named as a component", [&] { publish("2.5.0"); }, {{"components", {"lib"}}}, "unknown_component",
       "unknown component lib"},
      {"a removal outside the reviewed list", [&] { publish("2.5.0"); },
       {{"removeOthers", {(client / "Tanki.exe").native()}}}, "invalid_path",
       (client / "Tanki.exe").native() + " is not in the reviewed list"},
      {"a removal of a mod-pack package", [&] { publish("2.5.0"); },
       {{"removeOthers", {(mods / file("alpha")).native()}}}, "invalid_path",
       (mods / file("alpha")).native() + " is not in the reviewed list"},
      {"the game started during the downloads",
       [&] {
         publish("2.5.0");
         // The game appears only while gamma's package is being served, after the check at the
         // start has passed. Gamma is required and so belongs to the downloads, and the refusal
         // shows that the check is made again before the client is changed.
         service.server.handle(service.package_path(file("gamma")), [this](const test::TestRequest&) {
           processes->paths = {client / "Tanki.exe"};
           return TestReply::ok(service.bytes.at(file("gamma")));
         });
       },
       {}, "client_running", "the game is running from " + client.native()},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto before = trees();  // the arranging may rewrite the catalog
    // Every request also asks for the removal of another author's mod. If the removal ran before
    // the failing step, the comparison of the trees would show it.
    Json request = {{"clientPath", client.native()},
                    {"components", {"alpha"}},
                    {"removeOthers", {(mods / "Other.wotmod").native()}},
                    {"takeSnapshot", true},
                    {"excludedDependencies", Json::array()}};
    for (const auto& [key, value] : c.request_changes.items()) request[key] = value;
    auto answer = send(request);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.value["code"], c.code) << c.what << ": " << answer.value;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.value["message"], c.message) << c.what;
    }
    EXPECT_EQ(trees(), before) << c.what;
    // Undoes what a case may have changed in the manager, the process list and the catalog. The
    // replies of the release service are not reset, so a case that needs a working release
    // publishes one itself.
    manager.api_url = api_url;
    processes->paths.clear();
    write_catalog();
  }
}

TEST_F(InstallModpack, TheGameCheckedBeforeAnythingAndTheRequestReadFirst) {
  publish();
  processes->paths = {client / "Tanki.exe"};
  EXPECT_EQ(install({"alpha"}).value["code"], "client_running");
  // The running game is noticed before the release service is asked, so no request reaches it.
  EXPECT_EQ(service.server.requests().size(), 0u);
  processes->paths.clear();

  struct Bad {
    Json request;
    std::string error;
  };
  const std::string prefix = "invalid args `request` for command `install_modpack`: ";
  std::vector<Bad> bad = {
      {Json{{"clientPath", nullptr}}, "missing field `components`"},
      {Json{{"components", "alpha"}}, "invalid type: string \"alpha\", expected a sequence"},
      {Json{{"components", {"alpha"}}, {"takeSnapshot", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json::array({nullptr}), "invalid length 1, expected struct InstallRequest with 5 elements"},
      {Json::array({nullptr, {"alpha"}, Json::array(), true, Json::array(), 1}),
       "invalid length 6, expected struct InstallRequest with 5 elements"},
      {Json("alpha"), "invalid type: string \"alpha\", expected struct InstallRequest"},
  };
  for (const auto& b : bad) {
    auto answer = send(b.request);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, prefix + b.error) << b.request;
  }
  // A request that cannot be read ends before any network access, so the count is still zero.
  EXPECT_EQ(service.server.requests().size(), 0u);
  // The array form with the defaults after the first two.
  auto answer = send(Json::array({client.native(), {"delta"}}));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(state_of(answer.value, "delta"), "enabled");
}

TEST_F(InstallModpack, RemovesTheReviewedModsAfterTheCommitAndKeepsThemInTheSnapshot) {
  publish();
  write_file(mods / "Other.wotmod", "another author's");
  write_file(res_mods / "gui" / "flash.swf", "another author's");
  // The paths as the page may spell them: the entries' own paths are what is removed.
  auto answer = install({"delta"}, {(mods.native() + "//Other.wotmod"), (res_mods / "gui/").native()});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_FALSE(fs::exists(mods / "Other.wotmod"));
  EXPECT_FALSE(fs::exists(res_mods / "gui"));
  EXPECT_TRUE(fs::exists(mods / file("delta")));
  auto snapshots = read_snapshots(state_dir);
  ASSERT_EQ(snapshots.size(), 1u);
  // The removed mods are kept below "mods" and "res_mods", and a folder such as "gui" goes in with
  // everything inside it.
  fs::path removed = state_dir / "backups" / snapshots[0].id / "removed";
  EXPECT_EQ(read_file(removed / "mods" / "Other.wotmod"), "another author's");
  EXPECT_EQ(read_file(removed / "res_mods" / "gui" / "flash.swf"), "another author's");

  // The manager's own library file is not another author's mod.
  auto own = install({"alpha"});
  ASSERT_TRUE(own.ok) << own.value;
  ASSERT_TRUE(fs::exists(mods / lib.file));
  // The library lies in the same folder as other authors' mods, but the manager put it there, so
  // it is not in the list that removals are checked against.
  auto again = install({"alpha"}, {(mods / lib.file).native()});
  EXPECT_EQ(again.value["code"], "invalid_path");
  EXPECT_TRUE(fs::exists(mods / lib.file));
}

// Restoring the snapshot taken before the first installation keeps manifest.ini with no
// component in it and no package behind it: every reader takes the client as not installed.
TEST_F(InstallModpack, RollingBackTheFirstInstallationReadsAsNotInstalled) {
  publish();
  write_file(mods / "Other.wotmod", "another author's");
  ASSERT_TRUE(install({"delta"}, {(mods / "Other.wotmod").native()}).ok);
  auto snapshots = read_snapshots(state_dir);
  ASSERT_EQ(snapshots.size(), 1u);
  auto restored = call(manager, "restore_snapshot", {{"clientPath", client.native()}, {"id", snapshots[0].id}});
  ASSERT_TRUE(restored.ok) << restored.value;
  ASSERT_TRUE(fs::exists(state_dir / "manifest.ini"));
  // Only the other author's mod is back. The manifest exists without any package, which is the
  // state that the readers below have to recognize.
  ASSERT_EQ(names_in(mods), (std::set<std::string>{"Other.wotmod"}));

  const Json path = {{"clientPath", client.native()}};
  auto view = call(manager, "get_installation", path);
  ASSERT_TRUE(view.ok) << view.value;
  EXPECT_FALSE(view.value["installed"]);
  // The version is null although a manifest file exists, so a reader must not take the file alone
  // as proof of an installation.
  EXPECT_EQ(view.value["modpackVersion"], nullptr);
  EXPECT_EQ(view.value["components"], Json::array());
  auto plan = call(manager, "prepare_install", path);
  ASSERT_TRUE(plan.ok) << plan.value;
  EXPECT_FALSE(plan.value["installed"]);
  auto report = call(manager, "check_now", {});
  ASSERT_TRUE(report.ok) << report.value;
  EXPECT_EQ(report.value["status"]["kind"], "not_installed");
  EXPECT_EQ(call(manager, "migrate_modpack", path).value["code"], "not_installed");

  // The install it offers makes it installed again.
  ASSERT_TRUE(install({"delta"}).ok);
  EXPECT_TRUE(call(manager, "get_installation", path).value["installed"]);
  EXPECT_EQ(call(manager, "check_now", {}).value["status"]["kind"], "up_to_date");
}

TEST_F(InstallModpack, ACommitThatFailsMidWayPutsTheClientBack) {
  publish();
  ASSERT_TRUE(install({"alpha"}).ok);
  // This makes a folder with the name of delta's package, and a file cannot replace a folder that
  // has something in it. The commit therefore fails after other packages are already in place.
  write_file(mods / file("delta") / "in the way", "x");  // the last package cannot be placed
  // Taken after the obstacle is made, so the folder in the way counts as part of the state to come
  // back to.
  const auto client_before = tree_digests(client);
  publish("2.5.0");
  auto answer = install({"alpha", "delta"});
  EXPECT_EQ(answer.value["code"], "io") << answer.value;
  EXPECT_EQ(tree_digests(client), client_before);
  auto manifest = read_manifest(state_dir);
  ASSERT_TRUE(manifest && *manifest);
  // The manifest has to go back together with the files. Naming 2.5.0 over the packages of 2.4.0
  // would mislead every later command.
  EXPECT_EQ((*manifest)->modpack, "2.4.0");
  EXPECT_EQ(read_snapshots(state_dir).size(), 1u);  // the snapshot stays
}

TEST_F(InstallModpack, ASecondInstallWhileOneRunsIsBusyAfterThreeSeconds) {
  publish();
  std::promise<void> started;
  auto started_future = started.get_future();
  // A promise can be set only once and throws the second time, while the handler runs again
  // whenever the package is requested again.
  std::once_flag once;
  service.server.handle(service.package_path(file("gamma")), [&](const test::TestRequest&) {
    std::call_once(once, [&] { started.set_value(); });
    // The delay has to be longer than the three seconds that the second call waits. With 3500 ms
    // the first installation still holds the lock when that wait ends.
    return TestReply::ok(service.bytes.at(file("gamma"))).after(3500ms);
  });
  auto first = std::async(std::launch::async, [&] { return install({"delta"}); });
  // Waits until the first installation is downloading, so it surely has the lock before the second
  // one asks for it.
  started_future.wait();
  auto begun = std::chrono::steady_clock::now();
  auto second = install({"alpha"});
  auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(second.value, Json::parse(R"({"code":"busy","message":"another operation is running"})"));
  // A little under three seconds, so that small differences in timing do not fail the test.
  EXPECT_GE(waited, 2900ms);
  // The refused call must not disturb the running one, which still ends well.
  auto done = first.get();
  EXPECT_TRUE(done.ok) << done.value;
}

}  // namespace
}  // namespace velkaro

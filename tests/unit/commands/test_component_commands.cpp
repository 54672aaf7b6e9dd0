/*
 * Drives the command that switches a component on or off, end to end, with the client, the
 * manager's state and both servers local to the test. A test puts packages and, where it needs
 * one, a manifest on disk, prepares a signed release if a package must be fetched, and then sends
 * the command by name. It checks the answer against the files in the mods folder and in the
 * manager's state folder, because the two must agree. The catalog has to be cached before a
 * command runs, as it tells the command what depends on what. The process list is shared with the
 * manager, so a test can start or stop the game between two calls.
 */
#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/library_host.h"
#include "fixtures/process_fixture.h"
#include "fixtures/release_world.h"
#include "state/open_client.h"
#include "support/minisign_signer.h"
#include "support/release_service.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::file_contents;
using test::read_file;
using test::TestReply;
using test::write_file;

using test::FixedProcesses;

// A client with the mod pack's components alpha (needs beta, whose library is "lib"),
// beta and gamma (required), a release service on loopback and the library's host.
struct ComponentCommands : test::ReleaseWorld {
  // Kept as a shared pointer because SetUp hands the same object to the manager's process check:
  // filling paths in the middle of a test changes what the next command sees.
  std::shared_ptr<FixedProcesses> processes = std::make_shared<FixedProcesses>();
  fs::path mods = client / "mods" / "1.36.0.1";

  void SetUp() override {
    set_process_source(processes);
    test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
    OrderedJson doc = test::catalog_document("2.4.0");
    doc["components"] = test::linked_components();
    doc["dependencies"] = {test::dependency_json(lib)};
    test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  }
  // The source is set through a free function and not on the manager, so without this call it
  // would outlast the test that set it.
  void TearDown() override { set_process_source(nullptr); }

  // Puts one package per id into the mods folder, with the text "<id> package", and a manifest
  // that gives only the client, the folder and the mod pack's version. The manifest lists no
  // components, so the commands have to find those from the files. It returns void because
  // ASSERT_TRUE needs that.
  void installed(const std::string& modpack, const std::vector<std::string>& ids) const {
    for (const auto& id : ids) write_file(mods / ("velkaro." + id + "_1.0.mtmod"), id + " package");
    InstallManifest m;
    m.client = client;
    m.version = "1.36.0.1";
    m.mods = mods;
    m.modpack = modpack;
    ASSERT_TRUE(write_manifest(state_dir, m));
  }
  // The release 2.4.0 with a package of beta served beside the service.
  Release release(const std::string& status = "compatible", const std::string& version = "2.4.0") {
    // The order matters: the package entry takes its digest and size from the bytes, the signature
    // is made over the finished release, and only then is the body built from it. A caller that
    // changes the returned release has to sign it and set the reply again.
    Release r;
    r.version = version;
    r.published_at = "2025-01-01";
    r.games = {"1.36.0.1"};
    std::string bytes = "beta from the release";
    r.packages = {{"beta", "velkaro.beta_1.0.mtmod", service.base_url() + "/files/velkaro.beta_1.0.mtmod",
                   sha256_hex(bytes), bytes.size()}};
    service.reply("/files/velkaro.beta_1.0.mtmod", TestReply::ok(bytes));
    key.sign_release(r);
    service.reply(std::string(test::kLatestReleasePath),
                  TestReply::ok(test::latest_release_body("1.36.0.1", status, r)));
    return r;
  }
  test::ParsedAnswer toggle(const std::string& id, bool enabled) {
    // A null clientPath leaves the choice of the client to the manager.
    return call(manager, "set_component_enabled", {{"clientPath", nullptr}, {"componentId", id}, {"enabled", enabled}});
  }
  // Gives "absent" when no entry has the id, so a test can tell a component that is not there from
  // one that is switched off.
  static std::string state_of(const Json& view, const std::string& id) {
    for (const auto& c : view["components"]) {
      if (c["id"] == id) return c["state"];
    }
    return "absent";
  }
};

TEST_F(ComponentCommands, SwitchesOffAndOnWithTheClosureAndItsLibrary) {
  installed("2.4.0", {"alpha", "beta", "gamma"});
  // Switching off goes up the dependencies: alpha needs beta and goes with it, while gamma has no
  // tie to beta and stays.
  auto off = toggle("beta", false);
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(state_of(off.value, "alpha"), "disabled");
  EXPECT_EQ(state_of(off.value, "beta"), "disabled");
  EXPECT_EQ(state_of(off.value, "gamma"), "enabled");
  // A package that is switched off is moved to the "disabled" folder under its own name, with its
  // content unchanged.
  EXPECT_EQ(read_file(state_dir / "disabled" / "velkaro.alpha_1.0.mtmod"), "alpha package");
  EXPECT_TRUE(libraries.server().requests().empty());

  // Switching on goes down the dependencies: alpha brings back beta, and beta needs the library,
  // which installed() did not put there, so it is downloaded now.
  auto on = toggle("alpha", true);
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(state_of(on.value, "alpha"), "enabled");
  EXPECT_EQ(state_of(on.value, "beta"), "enabled");
  EXPECT_EQ(read_file(mods / lib.file), "library bytes");
  EXPECT_EQ(read_file(state_dir / "notices" / lib.file / "LICENSE"), "library licence");
  EXPECT_EQ(service.requests().size(), 0u);  // nothing was missing: no release asked for

  // Switching on what is on again fetches nothing more.
  libraries.server().clear_requests();
  ASSERT_TRUE(toggle("alpha", true).ok);
  EXPECT_TRUE(libraries.server().requests().empty());

  // A required component is refused with its own code, while an id that is not in the catalog gets
  // the same code in both directions.
  auto required = toggle("gamma", false);
  EXPECT_EQ(required.value, Json::parse(R"({"code":"required_component","message":"gamma is required"})"));
  EXPECT_EQ(toggle("ghost", true).value["code"], "unknown_component");
  EXPECT_EQ(toggle("ghost", false).value["code"], "unknown_component");
}

// Only alpha is on disk, so beta has to be downloaded. That is allowed here because the manifest
// and the release both say 2.4.0.
TEST_F(ComponentCommands, AMissingComponentComesFromTheInstalledRelease) {
  installed("2.4.0", {"alpha"});
  release();
  auto on = toggle("alpha", true);
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(state_of(on.value, "beta"), "enabled");
  EXPECT_EQ(on.value["modpackVersion"], "2.4.0");
  EXPECT_EQ(read_file(mods / "velkaro.beta_1.0.mtmod"), "beta from the release");
  EXPECT_EQ(read_file(mods / lib.file), "library bytes");
  // The game version in the query is the one written into the client folder: "v.1.36.0.1 #1" is
  // asked for as 1.36.0.1.
  EXPECT_EQ(service.requests().at(0).target, "/modpack/releases/latest?game=1.36.0.1");
}

TEST_F(ComponentCommands, NothingChangesUnlessTheReleaseMatchesAndEverythingVerifies) {
  installed("2.3.0", {"alpha"});
  // Taken once before all cases, so a file left behind by one case also fails the cases after it.
  auto before = file_contents(client);
  const std::string catalog = read_file(manager.state_root / "manager" / "components.json");
  struct Case {
    std::string what;
    std::function<void()> arrange;
    Json expected;
  };
  // Two cases share this answer: the installed 2.3.0 differs from the offered 2.4.0, and a waiting
  // release does not count even when its version is the installed one.
  const Json outdated = Json::parse(R"({"code":"release_unavailable","message":"update the modpack before adding components"})");
  std::vector<Case> cases = {
      {"an older installed release", [&] { release(); }, outdated},
      {"a waiting release", [&] { release("waiting", "2.3.0"); }, outdated},
      {"a release without beta",
       [&] {
         Release r = release("compatible", "2.3.0");
         r.packages.clear();
         // The package list has changed, so the release is signed again and its reply replaced.
         // Otherwise the case would test the signature and not the missing package.
         key.sign_release(r);
         service.reply(std::string(test::kLatestReleasePath),
                       TestReply::ok(test::latest_release_body("1.36.0.1", "compatible", r)));
       },
       Json::parse(R"({"code":"release_unavailable","message":"the release has no package beta"})")},
      {"a damaged package",
       [&] {
         release("compatible", "2.3.0");
         // Only the last letter differs, so the length is still the 21 bytes that the release
         // states and only the digest can tell the two apart.
         service.reply("/files/velkaro.beta_1.0.mtmod", TestReply::ok("beta from the releasf"));
       },
       {}},
      {"a library from elsewhere",
       [&] {
         release("compatible", "2.3.0");
         // This case changes the cached catalog and not the release, and nothing in the loop puts
         // the catalog back. It therefore has to stay last, and the text saved above is written
         // again after the loop.
         OrderedJson doc = Json::parse(read_file(manager.state_root / "manager" / "components.json"));
         doc["dependencies"][0]["sourceUrl"] = "https://example.org/other.lib_2.0.wotmod";
         test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
       },
       Json::parse(R"({"code":"untrusted_host","message":"refusing a download from https://example.org/other.lib_2.0.wotmod"})")},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto answer = toggle("alpha", true);
    EXPECT_FALSE(answer.ok) << c.what;
    // An expected value left as {} is a null Json. For such a case only the code is compared and
    // the message is left open.
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer.value, c.expected) << c.what;
    } else {
      EXPECT_EQ(answer.value["code"], "checksum_mismatch") << c.what;
    }
    EXPECT_EQ(file_contents(client), before) << c.what;
    // The licence is stored in the state folder, so a refused operation must not leave a notice
    // there for a library that was not installed.
    EXPECT_FALSE(fs::exists(state_dir / "notices")) << c.what;
  }
  // The service cannot be reached: the HTTP error as it is, not offline.
  test::write_cached_catalog(manager.state_root, catalog);
  // The address is changed before the rebuild so that the new manager picks it up. The test's
  // public key has to be set on that manager again.
  test::ScopedEnv gone("VELKARO_API_URL", "http://127.0.0.1:9");
  test::rebuild_manager(*fixture);
  fixture->manager->release_public_key = key.public_key_base64();
  // Spelled out because toggle() goes through the manager member, while this call must reach the
  // rebuilt one.
  auto answer = call(*fixture->manager, "set_component_enabled",
                     {{"clientPath", client.native()}, {"componentId", "alpha"}, {"enabled", true}});
  EXPECT_EQ(answer.value["code"], "http");
}

TEST_F(ComponentCommands, WithoutAManifestTheReleaseIsAccepted) {
  write_file(mods / "velkaro.alpha_1.0.mtmod", "alpha package");
  release();
  auto on = toggle("alpha", true);
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(state_of(on.value, "beta"), "enabled");
}

// The command keeps what it listed up to date with its own moves instead of listing the
// folders again: its answer and manifest must be those of a fresh look at the disk.
TEST_F(ComponentCommands, TheAnswerAndTheManifestAreThoseOfAFreshLook) {
  // A catalog of its own: alpha still needs beta, but gamma is not required here, so one of the
  // steps below can switch it off.
  OrderedJson doc = test::catalog_document("2.4.0");
  OrderedJson alpha = test::component_entry("alpha", "velkaro.alpha", "1.0");
  alpha["dependencies"] = {"beta"};
  doc["components"] = {alpha, test::component_entry("beta", "velkaro.beta", "1.0"),
                       test::component_entry("gamma", "velkaro.gamma", "1.0")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  installed("2.4.0", {"alpha", "beta", "gamma"});
  fs::path parked = state_dir / "disabled";
  write_file(mods / "velkaro.beta_1.1.mtmod", "beta 1.1");
  write_file(parked / "velkaro.alpha_1.0.mtmod", "a stale parked copy");
  write_file(parked / "velkaro.alpha_0.9.mtmod", "an older parked copy");
  // The same file under both names: renaming one onto the other leaves both.
  fs::create_hard_link(mods / "velkaro.beta_1.0.mtmod", parked / "velkaro.beta_1.0.mtmod");

  struct Step {
    std::string id;
    bool enabled;
    std::string alpha;
    std::string beta;
  };
  // In the first step beta still reads as enabled: its 1.0 file is linked under both names, so the
  // move leaves it in the mods folder, and only 1.1 is parked. Alpha goes off with it. From then
  // on beta counts as on, so switching alpha on leaves beta 1.1 parked.
  for (const auto& step : std::vector<Step>{{"beta", false, "disabled", "enabled"},
                                            {"alpha", true, "enabled", "enabled"},
                                            {"alpha", false, "disabled", "enabled"},
                                            {"gamma", false, "disabled", "enabled"},
                                            {"alpha", true, "enabled", "enabled"}}) {
    std::string what = step.id + (step.enabled ? " on" : " off");
    auto answer = toggle(step.id, step.enabled);
    ASSERT_TRUE(answer.ok) << what << ": " << answer.value;
    EXPECT_EQ(state_of(answer.value, "alpha"), step.alpha) << what;
    EXPECT_EQ(state_of(answer.value, "beta"), step.beta) << what;
    EXPECT_EQ(answer.value, call(manager, "get_installation", {{"clientPath", nullptr}}).value) << what;
    // Read before sync_manifest, which may write the file. Equal bytes afterwards mean that the
    // command had already written what a fresh look gives.
    const std::string written = read_file(state_dir / "manifest.ini");
    auto context = open_context(manager, std::nullopt);
    ASSERT_TRUE(context && sync_manifest(state_dir, context->client, *context->catalog)) << what;
    EXPECT_EQ(read_file(state_dir / "manifest.ini"), written) << what;
  }
  // Switching alpha on brought back both of its parked versions, and the 1.0 package holds the
  // live text because switching off had replaced the stale parked copy.
  EXPECT_EQ(read_file(mods / "velkaro.alpha_0.9.mtmod"), "an older parked copy");
  EXPECT_EQ(read_file(mods / "velkaro.alpha_1.0.mtmod"), "alpha package");
  EXPECT_EQ(read_file(parked / "velkaro.beta_1.1.mtmod"), "beta 1.1");
}

// Texts that manifest.ini does not give back as written (white space at an end): the
// answer is still the manifest as a fresh look reads it. A comma in a category stays out
// of the item, which makes no component of its own.
TEST_F(ComponentCommands, TheAnswerReadsBackWhatTheManifestWouldNotKeep) {
  OrderedJson doc = test::catalog_document(" 2.4.0 ");
  OrderedJson alpha = test::component_entry("alpha", "velkaro.alpha", "1.0");
  alpha["category"] = "side, extra";
  OrderedJson beta = test::component_entry("beta", "velkaro.beta", "1.0");
  beta["category"] = " padded";
  doc["components"] = {alpha, beta};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  // No manifest yet: the toggle writes the first one from the catalog.
  for (std::string id : {"alpha", "beta"}) write_file(mods / ("velkaro." + id + "_1.0.mtmod"), id + " package");

  auto answer = toggle("beta", false);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["modpackVersion"], "2.4.0");
  EXPECT_EQ(state_of(answer.value, "side"), "absent");
  EXPECT_EQ(answer.value, call(manager, "get_installation", {{"clientPath", nullptr}}).value);
}

TEST_F(ComponentCommands, TheLockTheGameAndTheClientComeFirst) {
  installed("2.4.0", {"alpha", "beta"});
  {
    // The guard lives only in this block. Held any longer, it would turn the answers below into
    // "busy" as well.
    auto guard = lock_operation(manager);
    EXPECT_EQ(toggle("beta", false).value, Json::parse(R"({"code":"busy","message":"another operation is running"})"));
  }
  processes->paths = {client / "Tanki.exe"};
  auto running = toggle("beta", false);
  EXPECT_EQ(running.value, (Json{{"code", "client_running"}, {"message", "the game is running from " + client.native()}}));
  EXPECT_TRUE(fs::exists(mods / "velkaro.beta_1.0.mtmod"));
  // Cleared so that the refusals below come from the client's version and from the missing
  // argument, not from the running game.
  processes->paths.clear();

  fs::path old = fixture->dir / "Old";
  test::write_client_folder(old, {.version = "v.1.34.0.0 #1"});
  auto unsupported = call(manager, "set_component_enabled",
                          {{"clientPath", old.native()}, {"componentId", "beta"}, {"enabled", false}});
  EXPECT_EQ(unsupported.value["code"], "client_unsupported");
  auto missing = call(manager, "set_component_enabled", {{"clientPath", nullptr}, {"componentId", "beta"}});
  EXPECT_FALSE(missing.ok);
}

TEST_F(ComponentCommands, ReadsAnInstallerProfile) {
  // The list is cleaned while it is read: "!main\alpha" loses the mark and the group before the
  // backslash and becomes "alpha", and the space before "beta" is dropped.
  write_file(fixture->dir / "profile.ini", "[Setup]\nComponents=!main\\alpha, beta\n");
  auto names = call(manager, "read_installer_profile", {{"path", (fixture->dir / "profile.ini").native()}});
  ASSERT_TRUE(names.ok) << names.value;
  EXPECT_EQ(names.value, Json::parse(R"(["alpha","beta"])"));
  auto missing = call(manager, "read_installer_profile", {{"path", (fixture->dir / "none.ini").native()}});
  EXPECT_EQ(missing.value["code"], "profile_missing");
}

}  // namespace
}  // namespace velkaro

/*
 * Exercises the prepare_install command against a made-up client folder and a local release
 * service, and checks the plan it answers. Each test first puts packages, a manifest, a catalog or
 * a release in place, then asks for a plan and compares its fields. The plan joins what the disk
 * holds, what the manifest recorded and what the release lookup returned, so most tests cut the
 * service off to look at the local part alone. Tests that hold the operation lock show that a plan
 * is still answered then, only without refreshing the catalog.
 */
#include "catalog/catalog_store.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "install/install_plan.h"
#include "install_world.h"
#include "log/log.h"
#include "support/release_service.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TestReply;
using test::write_file;

struct PrepareInstall : test::InstallWorld {
  // Passes a null clientPath, so the command works on the selected client. A failed call is
  // reported but not fatal: the error value is returned and the test runs on with it.
  Json plan() {
    auto answer = test::call(manager, "prepare_install", {{"clientPath", nullptr}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  // Each package file holds its own id as content. The manifest leaves its components empty, so
  // the chosen list has to come from the packages found, parked ones included. The ASSERT at the
  // end leaves only this helper, not the test that called it.
  void installed_by_hand(const std::vector<std::string>& enabled, const std::vector<std::string>& parked) {
    for (const auto& id : enabled) write_file(mods / file(id), id);
    for (const auto& id : parked) write_file(state_dir / "disabled" / file(id), id);
    InstallManifest m;
    m.client = client;
    m.version = "1.36.0.1";
    m.mods = mods;
    m.modpack = "2.4.0";
    m.dependencies = {{lib.id, lib.file, lib.sha256, false}};
    write_file(mods / lib.file, "library bytes");
    ASSERT_TRUE(write_manifest(state_dir, m));
  }
  // Keeps the order of the plan, so comparisons also check how the entries are sorted.
  std::vector<std::string> other_names(const Json& plan) {
    std::vector<std::string> out;
    for (const auto& m : plan["otherMods"]) out.push_back(m["location"].get<std::string>() + ":" + m["name"].get<std::string>());
    return out;
  }
};

TEST_F(PrepareInstall, OfflineTheCachedCatalogAndTheManifestStillFillThePlan) {
  installed_by_hand({"alpha", "gamma"}, {"beta"});
  // Nothing is expected to listen on this loopback port, so the lookup fails at once without
  // leaving the machine.
  manager.api_url = "http://127.0.0.1:9";
  Json p = plan();
  EXPECT_EQ(p["source"], "offline");
  EXPECT_EQ(p["release"], nullptr);
  EXPECT_EQ(p["installed"], true);
  EXPECT_EQ(p["client"]["path"], client.native());
  EXPECT_EQ(p["catalog"]["modpackVersion"], "2.4.0");
  // A parked package still counts as current: beta appears here and in parkedComponents.
  EXPECT_EQ(p["currentComponents"], Json::parse(R"(["alpha","beta","gamma"])"));
  EXPECT_EQ(p["chosenComponents"], Json::parse(R"(["alpha","beta","gamma"])"));
  EXPECT_EQ(p["parkedComponents"], Json::parse(R"(["beta"])"));
  EXPECT_EQ(p["releaseError"], nullptr);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(p["dependencies"], (Json::array({{{"id", "lib"}, {"state", "ours"}, {"file", lib.file}}})));
  std::vector<std::string> keys;
  for (const auto& [key, value] : p.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 11u);
}

TEST_F(PrepareInstall, TheReleaseRefreshesTheCatalogUnlessTheLockIsTaken) {
  OrderedJson doc = test::catalog_document("2.5.0");
  doc["components"] = {test::component_entry("omega", "velkaro.omega", "1.0")};
  std::string text = test::catalog_text(doc);
  Release r = publish("2.5.0");
  // The hash is taken from the very text served below. The release returned by publish is changed
  // here, so it has to be handed to the service again.
  r.catalog = ReleaseCatalog{service.server.base_url() + "/files/components.json", sha256_hex(text)};
  service.answer(r);
  service.server.reply("/files/components.json", TestReply::ok(text));
  {
    // While this guard lives, the release is still reported, but the catalog stays at 2.4.0 and
    // its file is not even requested.
    auto busy = lock_operation(manager);
    Json p = plan();
    EXPECT_EQ(p["source"], "release");
    EXPECT_EQ(p["catalog"]["modpackVersion"], "2.4.0");
    EXPECT_EQ(service.server.request_count("/files/components.json"), 0u);
  }
  Json p = plan();
  EXPECT_EQ(p["release"], Json::parse(R"({"version":"2.5.0","notes":{"ru":"Заметки 2.5.0","en":"Notes 2.5.0"}})"));
  EXPECT_EQ(p["catalog"]["components"][0]["id"], "omega");
  // The downloaded text is stored byte for byte, not written anew from parsed JSON.
  EXPECT_EQ(read_file(catalog_path(manager.state_root)), text);
  EXPECT_EQ(p["installed"], false);

  // Waiting: no release and no refresh.
  service.server.clear_requests();
  publish("2.6.0", "waiting");
  Json waiting = plan();
  EXPECT_EQ(waiting["source"], "unavailable");
  EXPECT_EQ(waiting["releaseError"], nullptr);
  EXPECT_EQ(waiting["release"], nullptr);
  // The count starts from the clear_requests above; without it the earlier download would show up
  // here.
  EXPECT_EQ(service.server.request_count("/files/components.json"), 0u);
  // A bad signature is unavailable as well.
  r.version = "2.7.0";
  // r still carries the signature made for 2.5.0, so it does not fit the version now named in the
  // body.
  service.server.reply(std::string(test::kLatestReleasePath),
                       TestReply::ok(test::latest_release_body("1.36.0.1", "compatible", r)));
  Json forged = plan();
  EXPECT_EQ(forged["source"], "unavailable");
  // The page names the real failure.
  EXPECT_EQ(forged["releaseError"], "signature_invalid");
}

TEST_F(PrepareInstall, AReinstallStartsFromWhatTheManifestChoseMissingPackagesIncluded) {
  installed_by_hand({"alpha"}, {"beta"});
  InstallManifest m = **read_manifest(state_dir);
  // Both separators are accepted and only the part after them is the id: "main\alpha" gives alpha,
  // "main/gamma" gives gamma. Gamma has no file, so it is chosen but not current.
  m.components = {"main\\alpha", "main\\beta", "main/gamma"};
  ASSERT_TRUE(write_manifest(state_dir, m));
  manager.api_url = "http://127.0.0.1:9";
  Json p = plan();
  EXPECT_EQ(p["currentComponents"], Json::parse(R"(["alpha","beta"])"));
  EXPECT_EQ(p["chosenComponents"], Json::parse(R"(["alpha","beta","gamma"])"));
}

TEST_F(PrepareInstall, ListsOtherAuthorsModsButNotTheManagersOwnFiles) {
  DependencyComponent user_lib = libraries.serve("ulib", "user.lib", {"delta"}, "user library", "licence");
  write_catalog({lib, user_lib});
  installed_by_hand({"alpha"}, {});
  write_file(mods / "user.lib_1.0.wotmod", "the user's own copy");
  write_file(mods / "Other.wotmod", "x");
  write_file(mods / "folder" / "inside.txt", "x");
  // A link to a folder is listed under its own name with isDir false.
  fs::create_directory_symlink(mods / "folder", mods / "link");
  // The package name inside does not matter: the plan lists the top folder "deeper" and not what
  // it holds.
  write_file(mods / "deeper" / file("beta"), "x");
  write_file(res_mods / file("beta"), "named like a package");
  // This name is missing from the expected list below: a name that is not UTF-8 is left out, and
  // the plan is still answered.
  write_file(mods / std::string("bad\xff.wotmod"), "not UTF-8");
  manager.api_url = "http://127.0.0.1:9";
  Json p = plan();
  // Names sort by bytes, so "Other" comes before "deeper", and mods come before res_mods. The
  // alpha package and the manager's library are absent.
  EXPECT_EQ(other_names(p), (std::vector<std::string>{"mods:Other.wotmod", "mods:deeper", "mods:folder", "mods:link",
                                                      "mods:user.lib_1.0.wotmod", "res_mods:" + file("beta")}));
  for (const auto& m : p["otherMods"]) {
    bool folder = m["name"] == "folder" || m["name"] == "deeper";
    EXPECT_EQ(m["isDir"], folder) << m;
  }
  EXPECT_EQ(p["otherMods"][0], (Json{{"path", (mods / "Other.wotmod").native()},
                                     {"name", "Other.wotmod"},
                                     {"isDir", false},
                                     {"location", "mods"}}));
  EXPECT_EQ(p["dependencies"][1], (Json{{"id", "ulib"}, {"state", "user"}, {"file", "user.lib_1.0.wotmod"}}));

  // An outdated copy of the library is the manager's too.
  DependencyComponent newer = lib;
  // The file on disk is unchanged; only the catalog's hash moves, which turns the state from
  // "ours" to "outdated". The list of other mods keeps its six entries.
  newer.sha256 = sha256_hex("a newer library");
  write_catalog({newer, user_lib});
  Json outdated = plan();
  EXPECT_EQ(outdated["dependencies"][0]["state"], "outdated");
  EXPECT_EQ(other_names(outdated).size(), 6u);
}

TEST_F(PrepareInstall, WithoutACatalogTheDefaultPatternsTellThePackagesApart) {
  installed_by_hand({"alpha"}, {"beta"});
  // Without the catalog no component ids are known, so the lists are empty although alpha and beta
  // are on disk. The manifest alone keeps installed true.
  fs::remove(catalog_path(manager.state_root));
  write_file(mods / "net.durnevaro.x.wotmod", "owned by the default patterns");
  manager.api_url = "http://127.0.0.1:9";
  Json p = plan();
  EXPECT_EQ(p["catalog"], nullptr);
  EXPECT_EQ(p["installed"], true);
  EXPECT_EQ(p["currentComponents"], Json::array());
  EXPECT_EQ(p["parkedComponents"], Json::array());
  EXPECT_EQ(p["dependencies"], Json::array());
  // The library file is another author's now: nothing says it is the manager's.
  EXPECT_EQ(other_names(p), std::vector<std::string>{"mods:" + lib.file});

  // Called directly because plan() expects success and this path does not exist.
  auto missing = test::call(manager, "prepare_install", {{"clientPath", (fixture->dir / "none").native()}});
  EXPECT_EQ(missing.value, Json::parse(R"({"code":"client_not_found","message":"no game client found"})"));
}

TEST_F(PrepareInstall, WritesThePlanAndItsEntriesWithTheirKeysInOrder) {
  installed_by_hand({"alpha"}, {});
  // One foreign file gives otherMods an entry whose keys can be checked; the publish below does
  // the same for release, which would otherwise be null.
  write_file(res_mods / "other.swf", "x");
  publish();
  // Skips test::call to get the OrderedJson itself, since key order is what is compared here.
  auto plan = prepare_install(manager, std::nullopt);
  ASSERT_TRUE(plan) << plan.error().text();
  auto keys = [](const OrderedJson& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(*plan),
            (std::vector<std::string>{"client", "catalog", "release", "source", "releaseError", "otherMods", "installed",
                                      "currentComponents", "chosenComponents", "parkedComponents", "dependencies"}));
  EXPECT_EQ(keys((*plan)["release"]), (std::vector<std::string>{"version", "notes"}));
  ASSERT_EQ((*plan)["otherMods"].size(), 1u);
  EXPECT_EQ(keys((*plan)["otherMods"][0]), (std::vector<std::string>{"path", "name", "isDir", "location"}));
  ASSERT_EQ((*plan)["dependencies"].size(), 1u);
  EXPECT_EQ(keys((*plan)["dependencies"][0]), (std::vector<std::string>{"id", "state", "file"}));
}

TEST_F(PrepareInstall, LogsAFailedLookupAndASkippedRefreshButNotAnUnreachableService) {
  test::TempDir logs;
  init_logging({.logs_dir = logs.path(), .to_stdout = false});
  const std::string api_url = manager.api_url;
  manager.api_url = "http://127.0.0.1:9";
  plan();  // offline: no line
  manager.api_url = api_url;
  Release r = publish();
  r.version = "2.7.0";  // signed for another version
  service.server.reply(std::string(test::kLatestReleasePath),
                       TestReply::ok(test::latest_release_body("1.36.0.1", "compatible", r)));
  plan();
  // Replaces the forged answer, so the next lookup succeeds and gets as far as the catalog
  // refresh, which the held lock then stops.
  publish();
  {
    auto busy = lock_operation(manager);
    plan();
  }
  // Logging is shut down before the file is read, so the lines written so far can be counted.
  shutdown_logging();
  const std::string log = read_file(logs / "manager.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    // A last line without a newline is still taken; at then passes the end and the loop stops.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find("[velkaro_manager_lib::service::setup]") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  // Three plans were made before the shutdown, but the offline one adds nothing. The two lines
  // follow the order of the calls: forged release first, skipped refresh second.
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("[WARN] release lookup: "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[WARN] catalog refresh: another operation is running")) << lines[1];
}

}  // namespace
}  // namespace velkaro

// The update commands end to end against the release service on loopback, with a client
// whose game moved from 1.35.0.0 to 1.36.0.0: migration, update, waiting, offline and
// forged releases, and a migration that fails halfway.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/library_host.h"
#include "fixtures/release_world.h"
#include "state/open_client.h"
#include "support/minisign_signer.h"
#include "support/release_service.h"
#include "support/small_disk.h"
#include "support/test_manager.h"
#include "updates/apply_release.h"
#include "updates/migration.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::read_file;
using test::TestReply;
using test::write_file;

// Every file and link below a folder with a digest of its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  // A sorted map, so two trees compare equal whatever order the directory is read in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_string();
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be recorded by its target's content. The iterator does not descend into linked
    // folders by default.
    if (entry.is_symlink()) out[name] = "link";
    else if (entry.is_regular_file()) out[name] = sha256_hex(read_file(entry.path()));
    else out[name] = "folder";
  }
  return out;
}

struct UpdateFlow : test::ReleaseWorld {
  fs::path old_mods = client / "mods" / "1.35.0.0";
  fs::path mods = client / "mods" / "1.36.0.0";
  // What the service answers per game version.
  std::map<std::string, TestReply> answers;

  void SetUp() override {
    // The game version comes from this folder, not from the manifest; the difference between the
    // two is what makes the client count as moved.
    test::write_client_folder(client, {.version = "v.1.36.0.0 #1"});
    OrderedJson doc = test::catalog_document("2.0.0");
    doc["components"] = test::linked_components({"alpha", "beta", "gamma", "delta"});
    doc["dependencies"] = {test::dependency_json(lib)};
    test::write_cached_catalog(manager.state_root, test::catalog_text(doc));

    // Installed for 1.35.0.0: alpha, its dependency beta, and the library beside them.
    write_file(old_mods / "velkaro.alpha_1.0.mtmod", "alpha 1.0");
    write_file(old_mods / "velkaro.beta_1.0.mtmod", "beta 1.0");
    // Not under an owned name and not in the manifest, so a migration has to leave it behind.
    write_file(old_mods / "someone.else.mtmod", "not ours");
    write_file(old_mods / lib.file, "library bytes");
    InstallManifest m;
    m.client = client;
    m.version = "1.35.0.0";
    m.mods = old_mods;
    m.modpack = "2.0.0";
    // Alpha alone is the recorded choice. Beta is on disk because the catalog links it to alpha,
    // and is not listed here.
    m.components = {"main\\alpha"};
    // The digest must be that of the bytes written above, since it identifies the recorded copy of
    // the library.
    m.dependencies = {{"lib", lib.file, sha256_hex("library bytes"), false}};
    ASSERT_TRUE(write_manifest(state_dir, m));

    // Answers are looked up at each request, so a test can change them after SetUp. A request
    // without the game parameter, or for a game with no entry, gets 404.
    service.handle(std::string(test::kLatestReleasePath), [this](const test::TestRequest& request) {
      auto it = answers.find(request.query.count("game") ? request.query.at("game") : "");
      return it == answers.end() ? TestReply::with_status(404) : it->second;
    });
    answers["1.35.0.0"] = TestReply::ok(test::latest_release_body("1.35.0.0", "compatible", release("2.0.0")));
  }

  // Also publishes the packages: each file is served by the loopback service with the text its
  // digest and size are taken from, for example "alpha 2.1.0" as velkaro.alpha_2.1.0.mtmod.
  // Signing comes last, because a field changed afterwards no longer matches the signature.
  // Without a signer the fixture's own key is used.
  Release release(const std::string& version, const test::TestSigningKey* signer = nullptr) {
    Release r;
    r.version = version;
    r.published_at = "2025-01-01";
    r.games = {"1.36.0.0"};
    r.notes = Localized{"новое", "new"};
    for (const char* id : {"alpha", "beta", "gamma", "delta"}) {
      std::string file = fmt::format("velkaro.{}_{}.mtmod", id, version);
      std::string bytes = fmt::format("{} {}", id, version);
      service.reply("/files/" + file, TestReply::ok(bytes));
      r.packages.push_back({id, file, service.base_url() + "/files/" + file, sha256_hex(bytes), bytes.size()});
    }
    (signer ? *signer : key).sign_release(r);
    return r;
  }
  void offer(const std::string& status, const std::optional<Release>& r) {
    answers["1.36.0.0"] = TestReply::ok(test::latest_release_body("1.36.0.0", status, r));
  }
  Json check() {
    auto answer = call(manager, "check_now");
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    // On failure the value holds the error and is printed.
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value["status"];
  }
};

// Offered and installed are both 2.0.0, so moving the existing files is enough. The check does
// this by itself, as auto_migrate is left as the fixture set it.
TEST_F(UpdateFlow, MigratesWhenTheOfferIsNotNewer) {
  offer("compatible", release("2.0.0"));
  Json status = check();
  EXPECT_EQ(status, Json::parse(R"({"kind":"migrated","from":"1.35.0.0","to":"1.36.0.0","modpackVersion":"2.0.0"})"));
  EXPECT_EQ(read_file(mods / "velkaro.alpha_1.0.mtmod"), "alpha 1.0");
  EXPECT_EQ(read_file(mods / "velkaro.beta_1.0.mtmod"), "beta 1.0");
  EXPECT_EQ(read_file(mods / lib.file), "library bytes");
  EXPECT_FALSE(fs::exists(mods / "someone.else.mtmod"));
  // The files are copied and not moved: the old game folder stays complete.
  EXPECT_EQ(read_file(old_mods / "velkaro.alpha_1.0.mtmod"), "alpha 1.0");
  // read_manifest gives an optional inside a result. One dereference removes the result, and the
  // arrows below go through the optional.
  auto manifest = *read_manifest(state_dir);
  // The game version and the mods folder advance, while the modpack version stays, since no
  // release was applied.
  EXPECT_EQ(manifest->version, "1.36.0.0");
  EXPECT_EQ(manifest->mods, mods);
  EXPECT_EQ(manifest->modpack, "2.0.0");
  // Nothing was downloaded, and the next check finds nothing to do.
  EXPECT_TRUE(libraries.server().requests().empty());
  EXPECT_EQ(check()["kind"], "up_to_date");
}

// The offer 2.1.0 is above the installed 2.0.0, so the check installs the release's packages in
// place of copying the old ones.
TEST_F(UpdateFlow, UpdatesWithTheChoiceKeptAndTheLibraryRefreshed) {
  // The catalog now names another file of the library: the recorded copy is outdated.
  fs::rename(old_mods / lib.file, old_mods / "other.lib_1.0.wotmod");
  auto m = **read_manifest(state_dir);
  // The digest still fits the renamed file, but the name is no longer the catalog's. Under this
  // record the library has to arrive under lib.file, and the old name must not be carried over.
  m.dependencies = {{"lib", "other.lib_1.0.wotmod", sha256_hex("library bytes"), false}};
  ASSERT_TRUE(write_manifest(state_dir, m));
  offer("compatible", release("2.1.0"));

  Json status = check();
  EXPECT_EQ(status, Json::parse(R"({"kind":"updated","gameVersion":"1.36.0.0","from":"2.0.0","to":"2.1.0"})"));
  // alpha from the manifest, beta as its dependency, gamma as required; delta was never chosen.
  for (const char* id : {"alpha", "beta", "gamma"}) {
    EXPECT_EQ(read_file(mods / fmt::format("velkaro.{}_2.1.0.mtmod", id)), fmt::format("{} 2.1.0", id));
  }
  EXPECT_FALSE(fs::exists(mods / "velkaro.delta_2.1.0.mtmod"));
  // Delta is not even requested: the choice is settled before the downloads.
  EXPECT_EQ(service.request_count("/files/velkaro.delta_2.1.0.mtmod"), 0u);
  EXPECT_EQ(read_file(mods / lib.file), "library bytes");
  EXPECT_FALSE(fs::exists(mods / "other.lib_1.0.wotmod"));
  // The library's licence text is kept in the state folder, under the name of the library file.
  EXPECT_EQ(read_file(state_dir / "notices" / lib.file / "LICENSE"), "library licence");
  // The old folder keeps its files.
  EXPECT_EQ(read_file(old_mods / "velkaro.alpha_1.0.mtmod"), "alpha 1.0");
  auto after = *read_manifest(state_dir);
  EXPECT_EQ(after->modpack, "2.1.0");
  EXPECT_EQ(after->version, "1.36.0.0");
  // The new mods folder did not exist: nothing to take a snapshot of.
  EXPECT_FALSE(fs::exists(state_dir / "backups"));
  EXPECT_EQ(check()["kind"], "up_to_date");
}

// Runs each bad reply through a check and compares the whole fixture folder before and after, so a
// partly written file would show as well as a wrong status.
TEST_F(UpdateFlow, BadRepliesReportTheirStatusAndChangeNothing) {
  // A valid key, but not the one the manager checks releases against.
  test::TestSigningKey stranger;
  Release tampered = release("2.1.0");
  // Changed after signing, so the signature no longer fits the content although the right key made
  // it.
  tampered.version = "2.2.0";
  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, because the cases all set the answer
    // for the same game.
    std::function<void()> arrange;
    bool auto_migrate;
    Json status;
  } cases[] = {
      {"waiting", [&] { offer("waiting", std::nullopt); }, true,
       Json::parse(R"({"kind":"waiting","gameVersion":"1.36.0.0","from":"1.35.0.0"})")},
      {"no release for this game", [&] { answers.erase("1.36.0.0"); offer("compatible", std::nullopt); }, true,
       Json::parse(R"({"kind":"waiting","gameVersion":"1.36.0.0","from":"1.35.0.0"})")},
      {"service failing", [&] { answers["1.36.0.0"] = TestReply::with_status(503); }, true,
       Json::parse(R"({"kind":"offline","gameVersion":"1.36.0.0"})")},
      {"not a release", [&] { answers["1.36.0.0"] = TestReply::ok("{\"game\":1}"); }, true,
       Json::parse(R"({"kind":"offline","gameVersion":"1.36.0.0"})")},
      {"another key", [&] { offer("compatible", release("2.1.0", &stranger)); }, true,
       Json::parse(R"({"kind":"failed","code":"signature_invalid"})")},
      {"bad signature", [&] { offer("compatible", tampered); }, true,
       Json::parse(R"({"kind":"failed","code":"signature_invalid"})")},
      {"not a semantic version", [&] { offer("compatible", release("build-7")); }, false,
       Json::parse(R"({"kind":"update_ready","gameVersion":"1.36.0.0","from":"1.35.0.0","current":"2.0.0","latest":"build-7","notes":{"ru":"новое","en":"new"}})")},
  };
  // Taken once, before the first case, so a change left by any case also fails the later ones.
  auto before = tree(fixture->dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The build-7 case turns this off. That version differs from 2.0.0 and is not semantic, so it
    // counts as newer, and with auto_migrate on the check would install it.
    manager.settings.value.auto_migrate = c.auto_migrate;
    EXPECT_EQ(check(), c.status);
    EXPECT_EQ(tree(fixture->dir.path()), before);
  }
  // Unreachable altogether.
  answers["1.36.0.0"] = TestReply::ok("");
  // The manager now points at a port with no service behind it, so the reply set just above is
  // never fetched: the lookup fails on the connection and not on a body.
  manager.api_url = "http://127.0.0.1:1";
  EXPECT_EQ(check(), Json::parse(R"({"kind":"offline","gameVersion":"1.36.0.0"})"));
  EXPECT_EQ(tree(fixture->dir.path()), before);
}

// The command returns the error itself, where a check turns it into a status: a 503 is "offline"
// in a check, while a 500 here is the code "http".
TEST_F(UpdateFlow, UpdateCommandAnswersItsErrorsUnchanged) {
  manager.settings.value.auto_migrate = false;
  offer("waiting", std::nullopt);
  EXPECT_EQ(call(manager, "update_modpack").value,
            Json::parse(R"({"code":"release_unavailable","message":"no release supports this client yet"})"));
  test::TestSigningKey stranger;
  offer("compatible", release("2.1.0", &stranger));
  EXPECT_EQ(call(manager, "update_modpack").value["code"], "signature_invalid");
  answers["1.36.0.0"] = TestReply::with_status(500);
  EXPECT_EQ(call(manager, "update_modpack").value["code"], "http");
  {
    // Held within this block alone; the update further down needs the lock free.
    auto held = try_lock_operation(manager);
    EXPECT_EQ(call(manager, "update_modpack").value,
              Json::parse(R"({"code":"busy","message":"another operation is running"})"));
  }
  // The failed commands above stored no report, so the state is still the initial one.
  EXPECT_EQ(call(manager, "get_patch_report").value["status"]["kind"], "idle");

  // An offer equal to the installed release is applied all the same, after a snapshot
  // of the mods folder, then checked.
  write_file(mods / "velkaro.alpha_1.0.mtmod", "alpha, moved by hand");
  // A check would call 2.0.0 up to date once the game matches. The command skips that comparison
  // and installs the offer anyway.
  offer("compatible", release("2.0.0"));
  auto updated = call(manager, "update_modpack", {{"clientPath", client.native()}});
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value["status"]["kind"], "up_to_date");
  EXPECT_EQ(read_file(mods / "velkaro.alpha_2.0.0.mtmod"), "alpha 2.0.0");
  EXPECT_FALSE(fs::exists(mods / "velkaro.alpha_1.0.mtmod"));
  // The snapshot's folder name is not known beforehand, so the folder is listed, and exactly one
  // entry is expected.
  std::vector<fs::path> snapshots;
  for (const auto& entry : fs::directory_iterator(state_dir / "backups")) snapshots.push_back(entry.path());
  ASSERT_EQ(snapshots.size(), 1u);
  // The snapshot holds the content from before the update, including the edit made by hand.
  EXPECT_EQ(read_file(snapshots[0] / "modpack" / "velkaro.alpha_1.0.mtmod"), "alpha, moved by hand");
  // The command's answer is also the stored report, so both ways of asking agree.
  EXPECT_EQ(call(manager, "get_patch_report").value, updated.value);
}

TEST_F(UpdateFlow, MigrateCommandAndAMigrationThatFailsHalfway) {
  manager.settings.value.auto_migrate = false;
  offer("compatible", release("2.0.0"));
  fs::path bare = fixture->dir / "Bare";
  test::write_client_folder(bare, {.version = "v.1.36.0.0 #1"});
  // Both folders are listed as clients, so the bare one is refused for its missing manifest and
  // not as an unknown path.
  manager.settings.value.manual_clients = {client, bare};
  EXPECT_EQ(call(manager, "migrate_modpack", {{"clientPath", bare.native()}}).value,
            Json::parse(R"({"code":"not_installed","message":"the modpack is not installed in this client"})"));

  // In the new folder already: beta as it is (skipped), and a folder where alpha's copy
  // must go, after the library's copy: the migration fails part way and takes back all.
  write_file(mods / "velkaro.beta_1.0.mtmod", "beta 1.0");
  // Writing a file below alpha's package name turns that name into a folder, which a file copy
  // cannot replace.
  write_file(mods / "velkaro.alpha_1.0.mtmod" / "in the way", "x");
  auto before = tree(fixture->dir.path());
  auto failed = call(manager, "migrate_modpack");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "io") << failed.value;
  // Equal trees mean the library's copy was removed again, the beta that was already there stayed,
  // and the manifest was not moved on.
  EXPECT_EQ(tree(fixture->dir.path()), before);

  // Alpha with other content now: replaced by the copy.
  fs::remove_all(mods / "velkaro.alpha_1.0.mtmod");
  write_file(mods / "velkaro.alpha_1.0.mtmod", "alpha, edited");
  auto migrated = call(manager, "migrate_modpack");
  ASSERT_TRUE(migrated.ok) << migrated.value;
  // The command runs a check after its work, so it answers "up_to_date" and not the "migrated" of
  // an automatic check.
  EXPECT_EQ(migrated.value["status"]["kind"], "up_to_date");
  EXPECT_EQ(read_file(mods / "velkaro.alpha_1.0.mtmod"), "alpha 1.0");
  EXPECT_EQ(read_file(mods / lib.file), "library bytes");
  for (const auto& entry : fs::directory_iterator(mods)) {
    // No working name with this marker may remain once the migration has succeeded.
    EXPECT_EQ(entry.path().string().find(".vrk-mig"), std::string::npos) << entry.path();
  }
}

// The undo must tell what the migration made from what it found: a folder under a package's name
// or under its ".part" name belongs to someone else.
TEST_F(UpdateFlow, AMigrationKeepsAFolderUnderAPackageOrItsStagingName) {
  manager.settings.value.auto_migrate = false;
  offer("compatible", release("2.0.0"));
  // Someone's folder where the copy of alpha would go: the copy fails, and its undo takes
  // back only what the migration made.
  write_file(mods / "velkaro.alpha_1.0.mtmod" / "keep.txt", "someone's");
  auto before = tree(fixture->dir.path());
  auto failed = call(manager, "migrate_modpack");
  EXPECT_FALSE(failed.ok);
  // The obstructing folder and its keep.txt are unchanged, so the undo did not remove the target
  // merely because the copy to it failed.
  EXPECT_EQ(tree(fixture->dir.path()), before);
  fs::remove_all(mods / "velkaro.alpha_1.0.mtmod");
  // Under its staging name: the copy takes a name nothing holds, and the folder stays.
  write_file(mods / "velkaro.alpha_1.0.mtmod.part" / "keep.txt", "someone's");
  auto migrated = call(manager, "migrate_modpack");
  ASSERT_TRUE(migrated.ok) << migrated.value;
  EXPECT_EQ(read_file(mods / "velkaro.alpha_1.0.mtmod"), "alpha 1.0");
  EXPECT_EQ(read_file(mods / "velkaro.alpha_1.0.mtmod.part" / "keep.txt"), "someone's");
}

// The names alone would select both entries. Opening a FIFO for reading blocks until a writer
// appears, so the file type has to be known before the content is read.
TEST_F(UpdateFlow, MigrationPassesOverWhatIsNoRegularFile) {
  manager.settings.value.auto_migrate = false;
  offer("compatible", release("2.0.0"));
  // Under owned names: a FIFO, which no reader waits on, and a folder.
  ASSERT_EQ(::mkfifo((old_mods / "velkaro.delta_1.0.mtmod").c_str(), 0644), 0);
  fs::create_directories(old_mods / "velkaro.gamma_1.0.mtmod");
  auto migrated = call(manager, "migrate_modpack");
  ASSERT_TRUE(migrated.ok) << migrated.value;
  // The full list also shows that the unowned file stayed behind, and that passing over the two
  // entries did not stop the migration.
  EXPECT_EQ(test::entry_names(mods), (std::vector<std::string>{lib.file, "velkaro.alpha_1.0.mtmod", "velkaro.beta_1.0.mtmod"}));
}

// The manifest's mods path is taken as a claim to check: it has to resolve to a folder inside this
// client before files are copied from it.
TEST_F(UpdateFlow, MigrationTakesNothingFromOutsideTheClient) {
  manager.settings.value.auto_migrate = false;
  offer("compatible", release("2.0.0"));
  fs::path elsewhere = fixture->dir / "Elsewhere";
  fs::path other_client = fixture->dir / "Other";
  test::write_client_folder(other_client, {.version = "v.1.35.0.0 #1"});
  // Both folders hold files under owned names, and the library with its recorded digest, so their
  // location is the sole reason to pass them over.
  for (const fs::path& folder : {elsewhere / "mods" / "1.35.0.0", other_client / "mods" / "1.35.0.0"}) {
    write_file(folder / "velkaro.alpha_1.0.mtmod", "not this client's");
    write_file(folder / lib.file, "library bytes");
  }
  fs::create_directories(client / "mods");
  // By its text this path lies inside the client; it leads out only once the link is followed.
  fs::create_symlink(elsewhere / "mods" / "1.35.0.0", client / "mods" / "linked");
  // A relative record would otherwise be read against the working folder.
  fs::path cwd = fs::current_path();
  fs::current_path(elsewhere);
  struct Case {
    const char* name;
    fs::path recorded;
  } cases[] = {
      {"outside the client", elsewhere / "mods" / "1.35.0.0"},
      {"a link out of the client", client / "mods" / "linked"},
      {"another client", other_client / "mods" / "1.35.0.0"},
      {"relative", "mods/1.35.0.0"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mods);
    auto m = **read_manifest(state_dir);
    m.version = "1.35.0.0";
    m.mods = c.recorded;
    ASSERT_TRUE(write_manifest(state_dir, m));
    auto answer = call(manager, "migrate_modpack");
    EXPECT_TRUE(answer.ok) << answer.value;
    // The migration succeeds with nothing to copy. is_empty throws for a missing path, so this
    // also requires that the new folder was made.
    EXPECT_TRUE(fs::is_empty(mods));
  }
  // The working folder belongs to the whole process, so later tests would inherit the change.
  fs::current_path(cwd);
}

TEST_F(UpdateFlow, AFullDiskIsReportedAtTheRealPath) {
  // The new mods folder is a full disk of its own; the migration copies through the
  // folder's /proc/self/fd name, and the error names the folder itself.
  auto disk = test::SmallDisk::mount(mods, 64 * 1024);
  if (!disk) GTEST_SKIP() << "no tmpfs mount here";
  // Leaves no free byte, so even these small copies cannot be written.
  disk->fill_leaving(0);
  auto answer = call(manager, "migrate_modpack");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "disk_full") << answer.value;
  const std::string message = answer.value["message"];
  const std::string prefix = "No space left on device at path \"" + mods.native() + "/";
  // The path ends in ".part" because a copy is first written under a staging name beside its
  // target. The exact file is left open; the folder before it must be the real one.
  EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(".part\"")) << message;
  EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
}

}  // namespace
}  // namespace velkaro

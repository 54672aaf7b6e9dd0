/*
 * Follows a library from its download to its place in the client. The fetch compares the needed
 * ids with the manifest and the mods folder and returns package bytes and licence texts in memory;
 * planning turns these into files, retirements, notices and manifest edits, which are then applied
 * as one change. A test host serves the content and logs requests, so the tests can check what was
 * asked for as well as what was written. The tests share one fixture layout and fill the catalog's
 * libraries before fetching, because both fetch and plan read them from there.
 */
#include <gtest/gtest.h>

#include "dependencies/dependency_state.h"
#include "dependencies/dependency_transfer.h"
#include "deploy/apply.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/library_host.h"
#include "fixtures/own_record.h"
#include "net/downloads.h"
#include "net/trusted_locations.h"
#include "support/test_manager.h"
#include "support/test_pki.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TestReply;
using test::write_file;

// Members are initialised in the order they are declared: the manager takes the host's transport,
// and the paths come from the manager's temporary directory. The host comes first, so it also
// outlives the manager that connects to it.
struct DependencyTransfer : ::testing::Test {
  test::LibraryHost host;
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager(host.transport());
  Manager& manager = *fixture->manager;
  fs::path client_folder = fixture->dir / "Tanki";
  GameClient client;
  // The functions under test take the state folder as an argument, so a fixed folder name is
  // enough here.
  fs::path state_dir = fixture->dir / "state" / "clients" / "key";
  Catalog catalog;

  void SetUp() override {
    // The client folder has to be on disk before it is inspected, since the resulting client
    // supplies the mods folder that the tests use.
    test::write_client_folder(client_folder, {.version = "v.1.36.0.1 #1"});
    client = *inspect_client(client_folder, ClientSource::Manual);
    for (const char* id : {"alpha", "beta"}) {
      CatalogComponent c;
      c.id = id;
      c.package_id = std::string("velkaro.") + id;
      c.file = c.package_id + "_1.0.mtmod";
      c.category = "main";
      catalog.components.push_back(c);
    }
  }
  const fs::path& mods() const { return client.mods_dir; }
  // Paths come in the order the server logged them, which lets a test check the sequence of
  // downloads and not just their number.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& r : host.server().requests()) out.push_back(r.path);
    return out;
  }
  // Starts from the manifest already on disk, so several calls add up: recording one library and
  // then another leaves both listed.
  void record(const DependencyComponent& d, bool user = false) const {
    InstallManifest m;
    auto existing = read_manifest(state_dir);
    if (existing && *existing) m = **existing;
    upsert_manifest_dependency(m, {d.id, d.file, user ? "" : d.sha256, user});
    ASSERT_TRUE(write_manifest(state_dir, m));
  }
  // The paths in removing are treated as if they were already gone. A folder there covers the
  // files below it.
  Result<std::vector<FetchedDependency>> fetch(const std::set<std::string>& needed,
                                               const std::vector<fs::path>& removing = {}) {
    return fetch_dependencies(*manager.download_http, state_dir, client, catalog, needed, removing);
  }
  // The libraries' change alone, on a change of the client's files that brings no package.
  Result<std::vector<std::string>> install(const std::set<std::string>& needed,
                                           const std::vector<FetchedDependency>& fetched) {
    // A missing manifest is not an error: the result then holds nothing, and the plan gets a null
    // pointer. A manifest that cannot be read stops the installation here.
    auto manifest = read_manifest(state_dir);
    if (!manifest) return std::unexpected(manifest.error());
    auto change = plan_library_change(client, catalog, needed, fetched, *manifest ? &**manifest : nullptr);
    if (!change) return std::unexpected(change.error());
    ApplyPlan plan{state_dir, client, catalog, "", {}, {}, false};
    // Packages, retired files, notices and the manifest edit travel in one plan, so a failure in
    // one of them takes back the others too.
    plan.extras.files = change->files;
    plan.extras.retire = change->retire;
    plan.extras.state_files = change->notices;
    // The lambda holds a reference to change, so change must live until the plan has been applied.
    // Both happen inside this function.
    plan.extras.edit_manifest = [&](InstallManifest& m) { change->record_in(m); };
    auto applied = test::apply_on_own_record(plan);
    if (!applied) return std::unexpected(applied.error());
    return change->installed;
  }
};

TEST_F(DependencyTransfer, FetchesWhatIsMissingOrOutdatedPackageBeforeLicence) {
  // One library for each state the fetch has to tell apart. Two of the four need a download.
  auto missing = host.serve("missing", "lib.missing", {"alpha"}, "missing bytes", "MIT licence of missing");
  auto ours = host.serve("ours", "lib.ours", {"alpha"}, "ours bytes", "ours licence");
  auto outdated = host.serve("outdated", "lib.outdated", {"alpha"}, "new bytes", "outdated licence", "3.0");
  auto user = host.serve("user", "lib.user", {"alpha"}, "user bytes", "user licence");
  catalog.dependencies = {missing, ours, outdated, user};
  write_file(mods() / ours.file, "ours bytes");
  record(ours);
  write_file(mods() / "lib.outdated_2.0.wotmod", "old bytes");
  // The old entry keeps the id but has the 2.0 name and the digest of the old bytes. Disk and
  // manifest therefore agree with each other and differ from the catalog's 3.0, which is what
  // makes the library outdated.
  DependencyComponent old = outdated;
  old.file = "lib.outdated_2.0.wotmod";
  old.sha256 = sha256_hex("old bytes");
  record(old);
  // No manifest entry is made for this one: the file is recognised by its name, in a subfolder.
  write_file(mods() / "mine" / "lib.user_1.0.wotmod", "the user's own");

  auto fetched = fetch({"missing", "ours", "outdated", "user"});
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].dependency.id, "missing");
  EXPECT_EQ((*fetched)[0].bytes, "missing bytes");
  EXPECT_EQ((*fetched)[0].licence_text, "MIT licence of missing");
  EXPECT_EQ((*fetched)[1].dependency.id, "outdated");
  // The whole log is compared, so it also proves that ours and user caused no request, and that
  // one library is finished before the next begins.
  EXPECT_EQ(request_paths(), (std::vector<std::string>{
                                 test::LibraryHost::path_of(missing.source_url), test::LibraryHost::path_of(missing.licence.url),
                                 test::LibraryHost::path_of(outdated.source_url),
                                 test::LibraryHost::path_of(outdated.licence.url)}));

  // The user's copy is fetched only when all of it is about to be removed.
  write_file(mods() / "lib.user.wotmod", "a second copy");
  host.server().clear_requests();
  // Two copies exist now. Removing the folder mine takes the first, but lib.user.wotmod stays and
  // still meets the need. The next call removes that one as well, so a download is required.
  fetched = fetch({"user"}, {mods() / "mine"});
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->empty());
  fetched = fetch({"user"}, {mods() / "mine", mods() / "lib.user.wotmod"});
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].dependency.id, "user");
  // Nothing needed: no request, but the manifest is still read.
  host.server().clear_requests();
  EXPECT_TRUE(fetch({})->empty());
  EXPECT_TRUE(host.server().requests().empty());
  write_file(state_dir / "manifest.ini", "not ini\n");
  EXPECT_FALSE(fetch({}));
}

TEST_F(DependencyTransfer, AnUnreviewedAddressIsRefusedBeforeAnyRequest) {
  // The good library comes first in the catalog. If addresses were checked one at a time between
  // downloads, its requests would show up in the log, so an empty log proves the check runs ahead
  // of them.
  auto good = host.serve("good", "lib.good", {"alpha"}, "good", "good licence");
  auto bad = host.serve("bad", "lib.bad", {"alpha"}, "bad", "bad licence");
  // The package address stays acceptable here, so the refusal shows that licence addresses are
  // checked as well.
  bad.licence.url = "https://example.org/LICENSE";
  auto sideways = host.serve("sideways", "lib.sideways", {"alpha"}, "s", "s licence");
  // As plain text this begins with an accepted prefix, but the encoded dots lead one level up when
  // the path is resolved.
  sideways.source_url = "https://github.com/durnevaro/mod-libraries/releases/download/%2E%2E/x.wotmod";
  for (const auto& [refused, url] : {std::pair{bad, bad.licence.url}, std::pair{sideways, sideways.source_url}}) {
    catalog.dependencies = {good, refused};
    host.server().clear_requests();
    auto fetched = fetch({"good", refused.id});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(error_code(fetched.error()), ErrorCode::UntrustedHost);
    EXPECT_EQ(fetched.error().text(), "refusing a download from " + url);
    EXPECT_TRUE(host.server().requests().empty());
  }
}

// Port 9 on loopback has no listener: a connection there is refused.
TEST_F(DependencyTransfer, AnHttpFailureKeepsItsCodeAndNamesTheLibrarysAddressFirstAndItsHost) {
  auto lib = host.serve("lib", "lib.x", {"alpha"}, "package", "licence");
  // Host and prefix are taken from the table of asset locations, so the redirect target is one
  // that the download code accepts and the failure comes from the connection.
  const std::string asset_host(RELEASE_ASSET_LOCATIONS[0].host);
  const std::string asset = "https://" + asset_host + std::string(RELEASE_ASSET_LOCATIONS[0].path_prefix) + "x";
  // For the redirect, the asset host refuses and every other host is the live server.
  HttpTransportOverride transport = test::transport_to(9, {asset_host});
  for (const auto& pair : host.transport().connect_to) {
    // The asset host's normal pair is left out, so that the one leading to port 9 is not
    // contradicted by a second entry.
    if (!pair.starts_with(asset_host + ":")) transport.connect_to.push_back(pair);
  }
  auto redirected = test::make_test_manager(transport);
  auto refusing = test::make_test_manager(test::transport_to(9));
  // The manager is held by reference, so the managers made above must outlive the cases. The text
  // in named is the address expected at the front of the message, and inner is how the cause after
  // it begins.
  struct Case {
    const char* what;
    Manager& by;
    std::function<void(DependencyComponent&)> change;
    std::string named;
    std::string inner;
  };
  const std::string moved = "https://github.com/durnevaro/mod-libraries/releases/download/v2.0/moved.wotmod";
  // The moved address only answers with a redirect, so the first request succeeds and the second
  // hop is the one that fails.
  host.server().redirect(test::LibraryHost::path_of(moved), asset);
  std::vector<Case> cases = {
      {"the package's host refuses", *refusing->manager, [](DependencyComponent&) {}, lib.source_url,
       "error sending request for url ("},
      {"the licence is gone", manager, [](DependencyComponent& d) { d.licence.url += ".gone"; },
       lib.licence.url + ".gone", "HTTP status client error (404)"},
      {"a redirect hop refuses", *redirected->manager, [&](DependencyComponent& d) { d.source_url = moved; }, moved,
       "error sending request for url (" + asset},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    DependencyComponent changed = lib;
    c.change(changed);
    catalog.dependencies = {changed};
    // Called directly because the fixture's fetch is tied to its own manager, while two of the
    // cases need another.
    auto fetched = fetch_dependencies(*c.by.download_http, state_dir, client, catalog, {"lib"}, {});
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_EQ(error_code(fetched.error()), ErrorCode::Http) << c.what;
    // In the redirect case the message starts with the moved address, then a colon, then the
    // failed request to the asset host. Just the beginning is compared, since the rest of the
    // cause comes from the HTTP layer.
    EXPECT_TRUE(fetched.error().text().starts_with(c.named + ": " + c.inner))
        << c.what << ": " << fetched.error().text();
    // The page names the library's own host, never a redirect hop's.
    EXPECT_EQ(serialize_app_error(fetched.error()).value("host", ""), "github.com") << c.what;
  }
}

TEST_F(DependencyTransfer, DigestsAndSizesAreChecked) {
  auto lib = host.serve("lib", "lib.x", {"alpha"}, "package", "licence");
  struct Case {
    const char* what;
    std::function<void(DependencyComponent&)> change;
    ErrorCode code;
    std::string message;
  };
  // Each case spoils one field and leaves the others right. With size 3 the seven bytes of
  // "package" still have the correct digest, so the size alone causes the refusal, and its message
  // names the address instead of two digests.
  std::vector<Case> cases = {
      {"package digest", [](DependencyComponent& d) { d.sha256 = sha256_hex("other"); }, ErrorCode::ChecksumMismatch,
       "expected " + sha256_hex("other") + ", got " + sha256_hex("package")},
      {"licence digest", [](DependencyComponent& d) { d.licence.sha256 = sha256_hex("other"); },
       ErrorCode::ChecksumMismatch, "expected " + sha256_hex("other") + ", got " + sha256_hex("licence")},
      {"package size", [](DependencyComponent& d) { d.size = 3; }, ErrorCode::ChecksumMismatch,
       "unexpected size of " + lib.source_url},
  };
  for (const auto& c : cases) {
    DependencyComponent changed = lib;
    c.change(changed);
    catalog.dependencies = {changed};
    auto fetched = fetch({"lib"});
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_EQ(error_code(fetched.error()), c.code) << c.what;
    EXPECT_EQ(fetched.error().text(), c.message) << c.what;
  }
  // A licence text over 256 KiB.
  std::string long_licence(kMaxLicenceBytes + 1, 'L');
  auto wordy = host.serve("wordy", "lib.wordy", {"alpha"}, "package", long_licence);
  catalog.dependencies = {wordy};
  auto fetched = fetch({"wordy"});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), "unexpected size of " + wordy.licence.url);
  // The mods folder was never created: a fetch keeps its results in memory and puts nothing into
  // the client.
  EXPECT_FALSE(fs::exists(mods()));
}

TEST_F(DependencyTransfer, InstallsWithNoticesAndRecordsTheUsersCopies) {
  auto fresh = host.serve("fresh", "lib.fresh", {"alpha"}, "fresh bytes", "fresh licence");
  auto outdated = host.serve("outdated", "lib.outdated", {"alpha"}, "new bytes", "outdated licence", "3.0");
  auto user = host.serve("user", "lib.user", {"alpha"}, "user bytes", "user licence");
  // Upper case digests in the catalog must pass the download check and still end up in lower case
  // in the manifest, as checked below.
  for (auto* d : {&fresh, &outdated}) {
    for (auto& ch : d->sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  catalog.dependencies = {fresh, outdated, user};
  write_file(mods() / "velkaro.alpha_1.0.mtmod", "alpha");
  write_file(mods() / "lib.outdated_2.0.wotmod", "old bytes");
  DependencyComponent old = outdated;
  old.file = "lib.outdated_2.0.wotmod";
  old.sha256 = sha256_hex("old bytes");
  write_file(mods() / "lib.user_9.wotmod", "the user's own");

  // No manifest yet: the fetch works without one, the installation makes one.
  auto fetched = fetch({"fresh", "user"});
  ASSERT_TRUE(fetched);
  // Recorded before the next fetch on purpose. Without an entry the 2.0 file would count as the
  // user's copy by its name, nothing would be fetched, and the line below would have no element to
  // take.
  record(old);
  fetched->push_back(*std::move(fetch({"outdated"})->begin()));
  // The id unknown has no catalog entry and is passed over without an error. The library user is
  // needed too, but is missing from the installed list because its file was already there.
  auto installed = install({"fresh", "outdated", "user", "unknown"}, *fetched);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, (std::vector<std::string>{"fresh", "outdated"}));
  EXPECT_EQ(read_file(mods() / fresh.file), "fresh bytes");
  EXPECT_EQ(read_file(mods() / outdated.file), "new bytes");
  // The new version has another file name, so it cannot overwrite the old one. Unless the old file
  // is retired, both versions would lie side by side.
  EXPECT_FALSE(fs::exists(mods() / "lib.outdated_2.0.wotmod"));
  EXPECT_EQ(read_file(mods() / "lib.user_9.wotmod"), "the user's own");
  EXPECT_EQ(read_file(state_dir / "notices" / fresh.file / "LICENSE"), "fresh licence");
  EXPECT_EQ(read_file(state_dir / "notices" / outdated.file / "LICENSE"), "outdated licence");
  // A notice accompanies a package that the manager put there, and this one is the user's.
  EXPECT_FALSE(fs::exists(state_dir / "notices" / user.file));

  auto manifest = read_manifest(state_dir);
  ASSERT_TRUE(manifest && *manifest);
  const auto& deps = (*manifest)->dependencies;
  ASSERT_EQ(deps.size(), 3u);
  EXPECT_EQ(deps[0].id, "fresh");
  EXPECT_EQ(deps[0].sha256, sha256_hex("fresh bytes"));  // lower case
  EXPECT_FALSE(deps[0].user);
  EXPECT_EQ(deps[1].id, "outdated");
  EXPECT_EQ(deps[1].file, outdated.file);
  EXPECT_EQ(deps[2].id, "user");
  // The name recorded is that of the file found on disk, not the one the catalog gives.
  EXPECT_EQ(deps[2].file, "lib.user_9.wotmod");
  EXPECT_TRUE(deps[2].user);
  // The catalog entry still has its upper case digest and the manifest the lower case one, so the
  // comparison must ignore case.
  EXPECT_EQ(dependency_state(mods(), &**manifest, fresh)->state, DependencyState::Ours);

  // Nothing left to install: the manifest is still written.
  fs::remove(state_dir / "manifest.ini");
  auto again = install({}, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(fs::exists(state_dir / "manifest.ini"));
}

TEST_F(DependencyTransfer, WhatFailsLeavesNothingOfTheChange) {
  auto first = host.serve("first", "lib.first", {"alpha"}, "first bytes", "first licence");
  auto second = host.serve("second", "lib.second", {"alpha"}, "second bytes", "second licence");
  catalog.dependencies = {first, second};
  auto fetched = fetch({"first", "second"});
  ASSERT_TRUE(fetched);

  // Bytes changed in memory are caught again before anything is staged.
  auto tampered = *fetched;
  tampered[1].bytes = "other";
  auto refused = install({"first", "second"}, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::ChecksumMismatch);
  // The first library's bytes were fine, yet it is not installed either: one bad package refuses
  // the whole set.
  EXPECT_FALSE(fs::exists(mods() / first.file));

  // A notice that cannot be written is part of the change: nothing of it stays.
  write_file(state_dir / "notices" / second.file, "a file where the notice folder goes");
  auto failed = install({"first", "second"}, *fetched);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(mods() / first.file));
  EXPECT_FALSE(fs::exists(mods() / second.file));
  // The folder made for the first notice has to go as well, not just the text in it.
  EXPECT_FALSE(fs::exists(state_dir / "notices" / first.file));
  EXPECT_EQ(read_file(state_dir / "notices" / second.file), "a file where the notice folder goes");
  // There was no manifest before the attempt, so taking the change back means there is none
  // afterwards.
  EXPECT_FALSE(fs::exists(state_dir / "manifest.ini"));
}

TEST_F(DependencyTransfer, AModsFolderLeadingOutOfTheClientReceivesNoLibrary) {
  auto lib = host.serve("lib", "lib.x", {"alpha"}, "lib bytes", "lib licence");
  catalog.dependencies = {lib};
  // Fetched while the mods folder is still an ordinary path, so the refusal below belongs to the
  // installation.
  auto fetched = fetch({"lib"});
  ASSERT_TRUE(fetched);
  const fs::path outside = fixture->dir / "elsewhere";
  write_file(outside / "keep.txt", "the user's");
  // The link needs a free path and an existing parent folder, so both are prepared before it is
  // made.
  fs::remove_all(mods());
  fs::create_directories(mods().parent_path());
  fs::create_directory_symlink(outside, mods());
  auto refused = install({"lib"}, *fetched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidPath);
  // The complete listing is compared, which would also reveal a staging file left behind through
  // the link.
  EXPECT_EQ(test::entry_names(outside), (std::vector<std::string>{"keep.txt"}));
}

}  // namespace
}  // namespace velkaro

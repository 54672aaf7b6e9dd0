// The test release service program, against the real release client and the host.
#include <gtest/gtest.h>

#include <chrono>

#include "digest/sha256.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "releases/catalog_refresh.h"
#include "releases/minisign.h"
#include "releases/release_client.h"
#include "support/child_process.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::file_contents;
using test::read_file;

// Game 1.36.0.1 has release 2.4.0 with alpha (needs beta) and beta; gamma is in its catalog
// but not in the release. Game 1.35.0.0 has release 2.3.0 with alpha.
struct ReleaseServiceProgram : ::testing::Test {
  // The order of these fields matters: keys and releases start from dir, and packages from
  // releases, and C++ fills fields in the order they are declared.
  test::TempDir dir;
  test::ReleaseKeyFiles keys = test::make_release_keys(dir / "keys");
  fs::path releases = dir / "releases";
  fs::path packages = releases / "1.36.0.1" / "packages";

  // GoogleTest makes a new fixture object for each test, so the tree is written again each time
  // and a test may overwrite a package in it.
  void SetUp() override {
    test::write_release_folder(
        releases, {{.game = "1.36.0.1",
                    .modpack_version = "2.4.0",
                    .components = {{.id = "alpha", .dependencies = {"beta"}}, {.id = "beta"}, {.id = "gamma", .packaged = false}}},
                   {.game = "1.35.0.0", .modpack_version = "2.3.0", .components = {{.id = "alpha"}}}});
  }
};

TEST_F(ReleaseServiceProgram, ServesSignedReleasesPerGameAndTheirCatalogs) {
  test::ReleaseServiceProcess service(releases, keys.secret_key);
  // Set before the manager is made, because the manager takes the service address from this
  // variable.
  test::ScopedEnv api{"VELKARO_API_URL", service.url()};
  auto fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  // The manager holds base64 of the whole key file, comment line included, the same form as the
  // built-in RELEASE_PUBLIC_KEY.
  manager.release_public_key = encode_base64(read_file(keys.public_key));

  auto latest = fetch_latest_release(release_endpoint(manager), "1.36.0.1");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->game, "1.36.0.1");
  EXPECT_EQ(latest->status, ReleaseStatus::Compatible);
  ASSERT_TRUE(latest->release);
  const Release& release = *latest->release;
  EXPECT_EQ(release.version, "2.4.0");
  EXPECT_EQ(release.games, std::vector<std::string>{"1.36.0.1"});
  // Two and not three: gamma is in the catalog but has no package. The assertion also guards the
  // indexing in the loop below.
  ASSERT_EQ(release.packages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ReleasePackage& p = release.packages[i];
    EXPECT_EQ(p.id, i == 0 ? "alpha" : "beta");
    EXPECT_EQ(p.file, "velkaro." + p.id + "_1.0.mtmod");
    // Size and digest are worked out here from the file on disk, so they are compared with the
    // real package and not with a second answer of the service.
    std::string bytes = read_file(packages / p.file);
    EXPECT_EQ(p.size, bytes.size());
    EXPECT_EQ(p.sha256, sha256_hex(bytes));
  }

  // The catalog it names passes the refresh and lands unchanged.
  ASSERT_TRUE(release.catalog);
  auto refreshed = refresh_catalog(release_endpoint(manager), manager.state_root, release);
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(read_file(fixture->state_root() / "manager" / "components.json"),
            read_file(releases / "1.36.0.1" / "catalog.json"));

  auto older = fetch_latest_release(release_endpoint(manager), "1.35.0.0");
  // error() is read only when the call itself failed; a reply that merely lacks a release has no
  // error to print.
  ASSERT_TRUE(older && older->release) << (older ? "no release" : older.error().text());
  EXPECT_EQ(older->release->version, "2.3.0");

  // A game without a folder, and a name that tries to leave the root.
  for (const char* game : {"9.9.9.9", "..", "1.36.0.1/../1.35.0.0"}) {
    auto unknown = fetch_latest_release(release_endpoint(manager), game);
    ASSERT_TRUE(unknown) << game;
    EXPECT_EQ(unknown->status, ReleaseStatus::Waiting) << game;
    EXPECT_FALSE(unknown->release) << game;
  }

  // A changed package is hashed again on the next lookup.
  test::write_file(packages / "velkaro.beta_1.0.mtmod", "another beta");
  // The same process still runs and has already answered for this game, so a digest kept from the
  // first lookup would show up here. The call succeeds only if the new release is signed again,
  // since the client verifies it.
  auto changed = fetch_latest_release(release_endpoint(manager), "1.36.0.1");
  ASSERT_TRUE(changed && changed->release);
  EXPECT_EQ(changed->release->packages[1].sha256, sha256_hex("another beta"));
  EXPECT_EQ(changed->release->packages[1].size, 12u);
}

TEST_F(ReleaseServiceProgram, KeysAndCommandLine) {
  test::ChildOptions print;
  // Printing the key needs no --root, while the same key without --print-public-key is refused in
  // the table below.
  print.argv = {VELKARO_RELEASE_SERVICE_PATH, "--secret-key", keys.secret_key.string(), "--print-public-key"};
  auto printed = test::run_child(print);
  EXPECT_EQ(printed.exit_status, 0) << printed.err;
  EXPECT_EQ(printed.out, read_file(keys.public_key));
  EXPECT_TRUE(parse_minisign_public_key(printed.out));

  // Shaped like a key file with a comment line and a base64 line, but AAAA decodes to only three
  // bytes, far too short for a key.
  test::write_file(dir / "garbage.key", "untrusted comment: x\nAAAA\n");
  const std::string root = releases.string(), key = keys.secret_key.string();
  // Each row has one flaw and is otherwise usable, so the refusal can be put down to that flaw.
  // For example, 70000 is above 65535, the highest port, and slow-body takes a number such as 600,
  // not a word.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--root", root},                                           // no key
           {"--secret-key", key},                                      // no root
           {"--root", root, "--secret-key", (dir / "garbage.key").string()},
           {"--root", root, "--secret-key", (dir / "missing.key").string()},
           {"--root", (dir / "nowhere").string(), "--secret-key", key},
           {"--root", root, "--secret-key", key, "--mode", "sideways"},
           {"--root", root, "--secret-key", key, "--mode", "slow-body:fast"},
           {"--root", root, "--secret-key", key, "--port", "70000"}}) {
    test::ChildOptions run;
    run.argv = {VELKARO_RELEASE_SERVICE_PATH};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.timeout = std::chrono::seconds(10);
    auto refused = test::run_child(run);
    // Status 2 tells a refusal from a normal end, which gives 0 as in the loop below. Standard
    // output has to stay empty because that is where a running service prints its address.
    EXPECT_EQ(refused.exit_status, 2) << args.back();
    EXPECT_TRUE(refused.out.empty()) << args.back();
    EXPECT_FALSE(refused.err.empty()) << args.back();
  }

  // The end of its standard input ends it cleanly, also when the input is over before it
  // listens (a stop that came before the listener ran was lost, and it served on).
  test::ReleaseServiceProcess service(releases, keys.secret_key);
  EXPECT_EQ(service.stop(), 0);
  // Whether the input ends before the listener runs depends on timing, so a single good round
  // would prove little.
  for (int round = 0; round < 20; ++round) {
    test::ChildOptions ended;
    ended.argv = {VELKARO_RELEASE_SERVICE_PATH, "--root", root, "--secret-key", key};
    ended.timeout = std::chrono::seconds(10);
    auto run = test::run_child(ended);
    // A fatal assertion, so that a service that hangs costs one timeout of 10 seconds and not 20
    // of them. timed_out tells a hang from a wrong exit status.
    ASSERT_EQ(run.exit_status, 0) << "round " << round << (run.timed_out ? ": still serving" : "");
    EXPECT_TRUE(run.out.starts_with("http://127.0.0.1:")) << run.out;
  }
}

// The host switches on alpha in a fresh client of game 1.36.0.1: alpha and beta come from
// the release, so it asks for the release and downloads both packages.
struct HostRun {
  test::ChildResult child;
  // Stays null when the host printed no reply with id 1, which is why callers check is_object()
  // first.
  Json answer;
  std::map<std::string, std::string> before, after;
};

// Sends the host one request and collects its reply with the client's files before and after. The
// folder must be new for each call, since the client and the host's state live in it and an
// earlier install would carry over.
HostRun enable_through_host(const fs::path& folder, const std::string& api_url, const fs::path& public_key,
                            const std::string& component, const fs::path& catalog) {
  fs::path client = folder / "Tanki";
  test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
  test::write_cached_catalog(folder / "state", read_file(catalog));
  HostRun run;
  run.before = file_contents(client);
  OrderedJson request = {{"id", 1},
                         {"cmd", "set_component_enabled"},
                         {"args", {{"clientPath", client.string()}, {"componentId", component}, {"enabled", true}}}};
  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH, "--release-public-key", public_key.string()};
  // Every root the host is given lies inside the test's folder, which keeps runs apart from each
  // other and from the user's own settings.
  options.env = {{"VELKARO_STATE_ROOT", (folder / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (folder / "roaming").string()},
                 {"XDG_CONFIG_HOME", (folder / "config").string()},
                 {"WINEPREFIX", (folder / "no-prefix").string()},
                 {"VELKARO_API_URL", api_url}};
  // dump() without an indent writes no line breaks, so the request is exactly one line.
  options.input = request.dump() + "\n";
  run.child = test::run_child(options);
  for (const auto& line : test::split_lines(run.child.out)) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is not an
    // object and is skipped.
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("id", 0) == 1) run.answer = parsed;
  }
  run.after = file_contents(client);
  return run;
}

TEST_F(ReleaseServiceProgram, EachModeGivesTheHostItsCodedFailure) {
  // A valid key pair, but not the one the service signs with. Only its public half is used, as the
  // key the host trusts.
  test::ReleaseKeyFiles stranger = test::make_release_keys(dir / "stranger");
  const fs::path catalog = releases / "1.36.0.1" / "catalog.json";
  struct Case {
    std::string what;
    std::vector<std::string> modes;
    std::string component;
    std::string code;  // empty: it succeeds
    bool wrong_key = false;
  };
  // The digest is spoiled for beta alone, so alpha's package is good and the failure comes from
  // the dependency. For gamma the service runs without any mode: the catalog knows it, the release
  // does not.
  const std::vector<Case> cases = {
      {"down", {"down"}, "alpha", "http"},
      {"waiting", {"waiting"}, "alpha", "release_unavailable"},
      {"bad digest", {"bad-digest:velkaro.beta_1.0.mtmod"}, "alpha", "checksum_mismatch"},
      {"a package the release lacks", {}, "gamma", "release_unavailable"},
      {"signed with another key", {}, "alpha", "signature_invalid", true},
      {"served", {}, "alpha", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ReleaseServiceProcess service(releases, keys.secret_key, c.modes);
    // The case name makes the folder, so names in the table have to differ.
    auto run = enable_through_host(dir / ("case " + c.what), service.url(),
                                   c.wrong_key ? stranger.public_key : keys.public_key, c.component, catalog);
    ASSERT_TRUE(run.answer.is_object()) << run.child.out << run.child.err;
    if (c.code.empty()) {
      // For a key that is absent, [] gives null, which equals neither true nor false, so a reply
      // without "ok" fails in both branches.
      ASSERT_EQ(run.answer["ok"], true) << run.answer;
      for (const char* file : {"velkaro.alpha_1.0.mtmod", "velkaro.beta_1.0.mtmod"}) {
        EXPECT_EQ(run.after.at(std::string("mods/1.36.0.1/") + file), read_file(packages / file)) << file;
      }
    } else {
      EXPECT_EQ(run.answer["ok"], false) << run.answer;
      EXPECT_EQ(run.answer["error"]["code"], c.code) << run.answer;
      // A failed request must leave the client as it was, with no half of the pair installed.
      EXPECT_EQ(run.after, run.before);
    }
  }
}

TEST_F(ReleaseServiceProgram, ASlowBodyStillArrivesWhole) {
  test::ReleaseServiceProcess service(releases, keys.secret_key, {"slow-body:600"});
  auto started = std::chrono::steady_clock::now();
  auto run = enable_through_host(dir / "slow", service.url(), keys.public_key, "alpha",
                                 releases / "1.36.0.1" / "catalog.json");
  // Covers the whole host run, start-up included, so only a lower bound makes sense. Bodies
  // fetched side by side could finish in about 600 ms and would miss it.
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.answer.value("ok", false), true) << run.answer << run.child.err;
  EXPECT_EQ(run.after.at("mods/1.36.0.1/velkaro.beta_1.0.mtmod"), read_file(packages / "velkaro.beta_1.0.mtmod"));
  // Two packages, each trickling over 600 ms.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace velkaro

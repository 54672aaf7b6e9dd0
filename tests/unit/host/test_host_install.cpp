// Planning and installing the mod pack through the headless host, as the page's flows
// and scripts do; the two requests run side by side.
#include <gtest/gtest.h>

#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "json/json_io.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

// The host gets a cached catalog, a release service on a local server and the public half of that
// service's signing key, then plans and installs in one run.
TEST(HostInstall, InstallsFromTheReleaseServiceAndPlansFirst) {
  test::TempDir dir;
  test::ReleaseServiceFixture service;
  // Both packages are published and both stand in the catalog, so beta can stay out of the client
  // only because the request doesn't choose it.
  service.publish("2.4.0", {"alpha", "beta"});
  OrderedJson doc = test::catalog_document("2.4.0");
  doc["components"] = {test::component_entry("alpha", "velkaro.alpha", "1.0"),
                       test::component_entry("beta", "velkaro.beta", "1.0")};
  test::write_cached_catalog(dir / "state", test::catalog_text(doc));
  fs::path client = dir / "Tanki";
  test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
  test::write_file(dir / "release.pub", service.key.public_key_file());

  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH, "--release-public-key", (dir / "release.pub").string()};
  options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"WINEPREFIX", (dir / "no-prefix").string()},
                 {"VELKARO_API_URL", service.server.base_url()}};
  Json plan = {{"id", 1}, {"cmd", "prepare_install"}, {"args", {{"clientPath", client.native()}}}};
  // Json::array() spells out an empty list, which a pair of empty braces would not give.
  Json request = {{"clientPath", client.native()},
                  {"components", {"alpha"}},
                  {"removeOthers", Json::array()},
                  {"takeSnapshot", true},
                  {"excludedDependencies", Json::array()}};
  Json install = {{"id", 2}, {"cmd", "install_modpack"}, {"args", {{"request", request}}}};
  // Both lines are in the input from the start; the install doesn't wait for the plan's answer to
  // be read.
  options.input = plan.dump() + "\n" + install.dump() + "\n";
  auto result = test::run_child(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::map<int, Json> answers;
  for (const auto& line : test::split_lines(result.out)) {
    Json answer = Json::parse(line);
    // Output lines without an id answer no request and are passed over, so the count below covers
    // answers alone.
    if (answer.contains("id")) answers[answer["id"].get<int>()] = answer;
  }
  ASSERT_EQ(answers.size(), 2u) << result.out;
  EXPECT_EQ(answers[1]["value"]["source"], "release") << answers[1];
  ASSERT_EQ(answers[2]["ok"], true) << answers[2];
  EXPECT_EQ(answers[2]["value"]["modpackVersion"], "2.4.0");
  // The folder name is the number inside the client's version text: "v.1.36.0.1 #1" gives
  // 1.36.0.1.
  fs::path mods = client / "mods" / "1.36.0.1";
  // Compared with the very bytes the service published.
  EXPECT_EQ(test::read_file(mods / "velkaro.alpha_1.0.mtmod"), service.bytes.at("velkaro.alpha_1.0.mtmod"));
  EXPECT_FALSE(fs::exists(mods / "velkaro.beta_1.0.mtmod"));
}

}  // namespace
}  // namespace velkaro

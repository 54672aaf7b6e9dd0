/*
 * Asks for the view of an installation without and then with a cached component catalog, while the
 * client has no manifest.
 */
#include <gtest/gtest.h>

#include "fixtures/catalog_fixture.h"
#include "fixtures/client_world.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::call;

using InstallCommands = test::ClientWorld;

TEST_F(InstallCommands, GetInstallationNeedsTheCachedCatalog) {
  fs::path client = make("Tanki", {.version = "v.1.36.0.1 #1"});
  use_clients({client}, client);
  auto none = call(manager, "get_installation", {{"clientPath", nullptr}});
  // Without a catalog no file can be matched to a component, so the command answers an error and
  // not an empty list.
  EXPECT_EQ(none.value, Json::parse(R"({"code":"release_unavailable","message":"no component catalog yet"})"));

  OrderedJson doc = test::catalog_document("2.4.0");
  doc["components"].push_back(test::component_entry("crosshair", "velkaro.crosshair", "1.0"));
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  // The file name alone, made of the package id and the version, is enough for the component to
  // count as installed and enabled.
  test::write_file(client / "mods" / "1.36.0.1" / "velkaro.crosshair_1.0.mtmod", "x");
  auto view = call(manager, "get_installation", {{"clientPath", client.native()}});
  ASSERT_TRUE(view.ok) << view.value;
  EXPECT_EQ(view.value["installed"], true);
  EXPECT_EQ(view.value["components"], Json::parse(R"([{"id":"crosshair","state":"enabled",
      "file":"velkaro.crosshair_1.0.mtmod","version":"1.0"}])"));
  // A path where no client is found is refused.
  EXPECT_EQ(call(manager, "get_installation", {{"clientPath", (fixture->dir / "none").native()}}).value["code"],
            "client_not_found");
}

}  // namespace
}  // namespace velkaro

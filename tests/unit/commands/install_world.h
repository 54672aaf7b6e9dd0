// A supported client, a cached catalog, a release service that serves signed releases of
// real zip packages, and the host of one library, for the install commands.
#pragma once

#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/library_host.h"
#include "fixtures/process_fixture.h"
#include "support/test_manager.h"

namespace velkaro::test {

// Components: alpha (needs beta; beta needs the library "lib"), beta, gamma (required),
// delta. Release 2.4.0 has a package of each.
struct InstallWorld : ::testing::Test {
  // Members are built in this order and depend on it: the service must be up before its URL goes
  // into the environment, libraries before the manager takes their transport, and fixture before
  // every path below.
  ReleaseServiceFixture service;
  LibraryHost libraries;
  ScopedEnv api{"VELKARO_API_URL", service.server.base_url()};
  std::unique_ptr<TestManager> fixture = make_test_manager(libraries.transport());
  // Points Wine lookups at a folder this fixture does not create, so a prefix of the user's cannot
  // enter the results.
  ScopedEnv wine_prefix{"WINEPREFIX", (fixture->dir / "no-prefix").native()};
  Manager& manager = *fixture->manager;
  std::shared_ptr<FixedProcesses> processes = std::make_shared<FixedProcesses>();
  std::filesystem::path client = fixture->dir / "Tanki";
  std::filesystem::path mods = client / "mods" / "1.36.0.1";
  std::filesystem::path res_mods = client / "res_mods" / "1.36.0.1";
  std::filesystem::path state_dir = client_state_dir(manager.state_root, client);
  // Served while the fixture is being built, so SetUp can already write it into the catalog.
  DependencyComponent lib = libraries.serve("lib", "other.lib", {"beta"}, "library bytes", "library licence");

  void SetUp() override {
    manager.release_public_key = service.key.public_key_base64();
    set_process_source(processes);
    write_client_folder(client, {.version = "v.1.36.0.1 #1"});
    manager.settings.value.manual_clients = {client};
    manager.settings.value.selected_client = client;
    write_catalog();
  }
  void TearDown() override { set_process_source(nullptr); }

  // An empty list stands for lib alone, not for a catalog without libraries.
  void write_catalog(const std::vector<DependencyComponent>& dependencies = {}) {
    OrderedJson doc = catalog_document("2.4.0");
    doc["components"] = linked_components({"alpha", "beta", "gamma", "delta"});
    doc["dependencies"] = OrderedJson::array();
    for (const auto& d : dependencies.empty() ? std::vector<DependencyComponent>{lib} : dependencies) {
      doc["dependencies"].push_back(dependency_json(d));
    }
    write_cached_catalog(manager.state_root, catalog_text(doc));
  }
  Release publish(const std::string& version = "2.4.0", const std::string& status = "compatible") {
    return service.publish(version, {"alpha", "beta", "gamma", "delta"}, status);
  }
  ParsedAnswer send(const Json& request) { return call(manager, "install_modpack", {{"request", request}}); }
  // Asks for a snapshot and excludes no library; tests that need other choices build the request
  // themselves and use send().
  ParsedAnswer install(const std::vector<std::string>& components, const Json& remove_others = Json::array()) {
    return send(Json{{"clientPath", client.native()},
                        {"components", components},
                        {"removeOthers", remove_others},
                        {"takeSnapshot", true},
                        {"excludedDependencies", Json::array()}});
  }
  static std::string state_of(const Json& view, const std::string& id) {
    for (const auto& c : view["components"]) {
      if (c["id"] == id) return c["state"];
    }
    // A word of this helper, not a state from the view, for an id that is not listed.
    return "absent";
  }
  // Both trees an installation may change.
  std::map<std::string, std::string> trees() const {
    auto out = tree_digests(client);
    // The prefix keeps equal relative paths of the two trees from overwriting each other: clients
    // becomes state/clients.
    for (auto& [path, digest] : tree_digests(manager.state_root)) out["state/" + path] = digest;
    return out;
  }
  static std::string file(const std::string& id) { return ReleaseServiceFixture::package_file(id); }
};

}  // namespace velkaro::test

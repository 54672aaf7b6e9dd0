/*
 * Checks how a request finds its game client and what is opened for it. The Resolve tests go from
 * a path, or from the stored selection when there is none, to a client, and from there to the list
 * shown to the user. The Contexts tests go on to the client's state folder and the cached catalog.
 * Both groups set the plain form against the supported one, which refuses a client with a problem
 * that the plain form still returns.
 */
#include <gtest/gtest.h>

#include "clients/client_choice.h"
#include "clients/client_state.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/client_world.h"
#include "fixtures/game_client_fixture.h"
#include "state/open_client.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

using Resolve = test::ClientWorld;

TEST_F(Resolve, ByPathAndBySelection) {
  fs::path good = make("Good");
  fs::path old = make("Old", {.version = "1.34.0.0"});
  // The second argument is the selection. It is the old client on purpose, so that the two ways of
  // resolving give different answers for the same request.
  use_clients({good, old}, old);

  // Without a path: the selection, even when unsupported.
  auto chosen = resolve_client(manager, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, old);
  auto supported = resolve_supported_client(manager, std::nullopt);
  ASSERT_FALSE(supported);
  EXPECT_EQ(error_code(supported.error()), ErrorCode::ClientUnsupported);
  EXPECT_EQ(supported.error().text(), old.native() + " is not supported: OldVersion");

  // With a path: the listed client with its listed text.
  auto listed = resolve_client(manager, fs::path(good.native() + "//"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->path, good);

  // A client folder that discovery does not list is inspected.
  fs::path other = make("Other", {.realm = "EU", .tanki_exe = false});
  // This client is in neither the list nor the selection, so its source is Manual. It resolves
  // like a listed one, and its problem comes up only when a supported client is asked for.
  auto inspected = resolve_client(manager, other);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->source, ClientSource::Manual);
  auto refused = resolve_supported_client(manager, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), other.native() + " is not supported: NotLesta");

  auto missing = resolve_client(manager, fixture->dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::ClientNotFound);
  EXPECT_EQ(missing.error().text(), "no game client found");
}

// A lone unsupported client is not picked in place of a missing selection: resolving fails as if
// there were none, yet the list still shows it.
TEST_F(Resolve, OnlyUnsupportedClientsAndNoSelection) {
  fs::path old = make("Old", {.version = "1.20.0.0"});
  use_clients({old}, std::nullopt);
  auto resolved = resolve_client(manager, std::nullopt);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), "no game client found");

  ClientList list = build_client_list(manager);
  ASSERT_EQ(list.clients.size(), 1u);
  EXPECT_EQ(list.selected, std::nullopt);
  OrderedJson json = serialize_client_list(list);
  // OrderedJson keeps the order of insertion, so the first key is part of what is checked. No
  // selection is written as null, not left out.
  EXPECT_EQ(json.begin().key(), "clients");
  EXPECT_TRUE(json["selected"].is_null());
}

TEST_F(Resolve, ListSelectsAListedPathNotTheRawSetting) {
  fs::path good = make("Good");
  // The setting ends in a slash and the listed path does not. The two match as paths, and the list
  // answers with its own spelling, so the selected value equals the text of one of the entries.
  use_clients({good}, fs::path(good.native() + "/"));
  ClientList list = build_client_list(manager);
  EXPECT_EQ(list.selected, good);
  EXPECT_EQ(serialize_client_list(list)["selected"], good.native());
}

struct Contexts : ::testing::Test {
  // The order of these members matters: they are initialized from top to bottom, and those below
  // take their paths or the manager from fixture.
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager();
  ScopedEnv wine_prefix{"WINEPREFIX", (fixture->dir / "no-prefix").native()};
  Manager& manager = *fixture->manager;
  fs::path old_client = fixture->dir / "Old";

  void SetUp() override {
    test::write_client_folder(old_client, {.version = "1.30.0.0"});
    // The settings are put straight into memory; no settings file is written for these tests.
    manager.settings.value.manual_clients = {old_client};
    manager.settings.value.selected_client = old_client;
  }
};

TEST_F(Contexts, WithoutACachedCatalog) {
  auto context = open_context(manager, std::nullopt);
  ASSERT_FALSE(context);
  EXPECT_EQ(error_code(context.error()), ErrorCode::ReleaseUnavailable);
  EXPECT_EQ(context.error().text(), "no component catalog yet");

  // The state form does without a catalog where the context form fails: it carries one with no
  // components but still with four owned patterns.
  auto state = open_client_state(manager, std::nullopt);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->client.path, old_client);
  EXPECT_EQ(state->state_dir, client_state_dir(manager.state_root, old_client));
  EXPECT_TRUE(state->catalog->components.empty());
  EXPECT_EQ(state->catalog->owned_patterns.size(), 4u);
  EXPECT_FALSE(fs::exists(state->state_dir));  // nothing is created

  auto missing = open_client_state(manager, fixture->dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::ClientNotFound);
}

TEST_F(Contexts, UnsupportedClientsOpenOnlyForShowing) {
  // A valid catalog is cached first, so that the client's old version is the one thing left that
  // can set the two open calls apart.
  OrderedJson doc = test::catalog_document("7.0");
  doc["components"] = {test::component_entry("hangar", "velkaro.hangar")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  fs::create_directories(manager.state_root / "manager" / "previews");

  auto context = open_context(manager, std::nullopt);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->client.problem, ClientProblem::OldVersion);
  EXPECT_EQ(context->catalog->modpack_version, "7.0");
  // The expected folder is the parent of the previews folder made above, not that folder itself.
  EXPECT_EQ(context->catalog->previews_dir, manager.state_root / "manager");
  EXPECT_EQ(context->state_dir, test::ClientStateFixture(manager.state_root, old_client).dir());

  auto supported = open_supported_context(manager, std::nullopt);
  ASSERT_FALSE(supported);
  EXPECT_EQ(error_code(supported.error()), ErrorCode::ClientUnsupported);

  // The state form carries the cached catalog too.
  auto state = open_client_state(manager, old_client);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->catalog->components.size(), 1u);
}

TEST_F(Contexts, AnInvalidCatalogCountsAsNone) {
  OrderedJson doc = test::catalog_document();
  // The component belongs to "foreign.x", while the accepted catalog above has "velkaro.hangar".
  // The file is there, but the caller gets the same ReleaseUnavailable as with no file.
  doc["components"] = {test::component_entry("x", "foreign.x")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  GameClient client = *inspect_client(old_client, ClientSource::Manual);
  auto context = load_client_context(manager.state_root, client);
  ASSERT_FALSE(context);
  EXPECT_EQ(error_code(context.error()), ErrorCode::ReleaseUnavailable);
}

}  // namespace
}  // namespace velkaro

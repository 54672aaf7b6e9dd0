/*
 * Checks how a client path becomes the name of its state folder, and how a client is opened
 * together with the cached catalog. client_key hashes the normalised path, and client_state_dir
 * places that key below the state root. The open functions differ in strictness: open_client_state
 * works without a catalog, open_context needs a valid one, and open_supported_context also refuses
 * a client that has a problem. The Contexts fixture selects an old client, so these differences
 * show.
 */
#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The digests are fixed values on purpose. A change in the normalisation or the hash would give an
// existing client a different state folder, and its saved state would no longer be found.
TEST(ClientKey, DigestOfThePathKey) {
  // SHA-256 of the UTF-16LE text, first 8 bytes in lowercase hex.
  EXPECT_EQ(client_key("/home/player/Games/Tanki"), "2b52af04d2e6b09c");
  // Spellings of the same folder must share one key: a trailing slash, a doubled slash and a "."
  // step make no difference.
  EXPECT_EQ(client_key("/home/player/Games/Tanki/"), "2b52af04d2e6b09c");
  EXPECT_EQ(client_key("/home/player//Games/./Tanki"), "2b52af04d2e6b09c");
  EXPECT_NE(client_key("/home/player/games/tanki"), "2b52af04d2e6b09c");  // Linux folders keep their case
  // Case is kept for letters outside ASCII as well.
  EXPECT_NE(client_key("/home/player/Игры"), client_key("/home/player/игры"));

  // A Windows text keeps the Windows comparison.
  EXPECT_EQ(client_key("C:\\Games\\Tanki\\\\"), "323fa3041c37fc07");
  // Letter case and trailing backslashes do not count for a Windows path.
  EXPECT_EQ(client_key("c:\\GAMES\\tanki"), "323fa3041c37fc07");
  EXPECT_NE(client_key("C:\\"), client_key("C:"));  // a drive root keeps its backslash

  EXPECT_EQ(client_state_dir("/state", "/home/player/Games/Tanki"), fs::path("/state/clients/2b52af04d2e6b09c"));
}

// Member order matters: the later members read fixture in their initialisers, so it has to be
// declared first.
struct Contexts : ::testing::Test {
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager();
  // Points Wine lookups into the test's own directory, so that a prefix on the developer's machine
  // cannot take part.
  ScopedEnv wine_prefix{"WINEPREFIX", (fixture->dir / "no-prefix").native()};
  Manager& manager = *fixture->manager;
  fs::path old_client = fixture->dir / "Old";

  void SetUp() override {
    test::write_client_folder(old_client, {.version = "1.30.0.0"});
    manager.settings.value.manual_clients = {old_client};
    manager.settings.value.selected_client = old_client;
  }
};

TEST_F(Contexts, WithoutACachedCatalog) {
  // Without an explicit path the selected client from the settings is used, which is old_client
  // here.
  auto context = open_context(manager, std::nullopt);
  ASSERT_FALSE(context);
  EXPECT_EQ(error_code(context.error()), ErrorCode::ReleaseUnavailable);
  EXPECT_EQ(context.error().text(), "no component catalog yet");

  auto state = open_client_state(manager, std::nullopt);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->client.path, old_client);
  EXPECT_EQ(state->state_dir, client_state_dir(manager.state_root, old_client));
  EXPECT_TRUE(state->catalog.components.empty());
  EXPECT_EQ(state->catalog.owned_patterns.size(), 4u);
  EXPECT_FALSE(fs::exists(state->state_dir));  // nothing is created

  // An explicit path that holds no client is an error; there is no fallback to the selected one.
  auto missing = open_client_state(manager, fixture->dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::ClientNotFound);
}

TEST_F(Contexts, UnsupportedClientsOpenOnlyForShowing) {
  OrderedJson doc = test::catalog_document("7.0");
  doc["components"] = {test::component_entry("hangar", "velkaro.hangar")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  // The previews folder sits below manager, and previews_dir is expected to be its parent, not the
  // folder itself.
  fs::create_directories(manager.state_root / "manager" / "previews");

  auto context = open_context(manager, std::nullopt);
  ASSERT_TRUE(context) << context.error().text();
  // The problem travels with the opened context as data; open_supported_context turns the same
  // problem into an error.
  EXPECT_EQ(context->client.problem, ClientProblem::OldVersion);
  EXPECT_EQ(context->catalog->modpack_version, "7.0");
  EXPECT_EQ(context->catalog->previews_dir, manager.state_root / "manager");
  EXPECT_EQ(context->state_dir, test::ClientStateFixture(manager.state_root, old_client).dir());

  auto supported = open_supported_context(manager, std::nullopt);
  ASSERT_FALSE(supported);
  EXPECT_EQ(error_code(supported.error()), ErrorCode::ClientUnsupported);

  // The state form carries the cached catalog too.
  auto state = open_client_state(manager, old_client);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->catalog.components.size(), 1u);
}

TEST_F(Contexts, AnInvalidCatalogCountsAsNone) {
  OrderedJson doc = test::catalog_document();
  // The entry with foreign.x makes the whole catalog invalid, whereas velkaro.hangar was accepted
  // in the test above.
  doc["components"] = {test::component_entry("x", "foreign.x")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  // Dereferenced without a check because SetUp has just written a valid version.xml there.
  GameClient client = *inspect_client(old_client, ClientSource::Manual);
  auto context = load_client_context(manager.state_root, client);
  ASSERT_FALSE(context);
  // The same code as for a missing catalog, so callers handle both cases in one way.
  EXPECT_EQ(error_code(context.error()), ErrorCode::ReleaseUnavailable);
}

}  // namespace
}  // namespace velkaro

#include <gtest/gtest.h>

#include "fixtures/client_world.h"

#include "clients/client_choice.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

GameClient client(const char* path, bool preferred = false, std::optional<ClientProblem> problem = std::nullopt) {
  GameClient c;
  c.path = path;
  c.preferred = preferred;
  c.problem = problem;
  return c;
}

TEST(ChooseClient, SelectionThenPreferredThenFirstUsable) {
  const auto old = ClientProblem::OldVersion;
  struct Case {
    const char* label;
    std::vector<GameClient> clients;
    std::optional<fs::path> selected;
    const char* expected;  // nullptr for none
  } cases[] = {
      {"selected, whatever its problem", {client("/a"), client("/b", false, old)}, "/b/", "/b"},
      {"selected folder gone: preferred usable", {client("/a"), client("/b", true)}, "/gone", "/b"},
      {"no selection, second preferred", {client("/a"), client("/b", true)}, std::nullopt, "/b"},
      {"preferred but unsupported", {client("/a", true, old), client("/b")}, std::nullopt, "/b"},
      {"neither preferred", {client("/a"), client("/b")}, std::nullopt, "/a"},
      {"only unsupported", {client("/a", true, old), client("/b", false, ClientProblem::NotLesta)}, std::nullopt,
       nullptr},
      {"nothing at all", {}, "/a", nullptr},
  };
  for (const auto& c : cases) {
    const GameClient* chosen = choose_client(c.clients, c.selected);
    if (c.expected == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.label;
    } else {
      ASSERT_NE(chosen, nullptr) << c.label;
      EXPECT_EQ(chosen->path, fs::path(c.expected)) << c.label;
    }
  }
}

using Resolve = test::ClientWorld;

TEST_F(Resolve, ByPathAndBySelection) {
  fs::path good = make("Good");
  fs::path old = make("Old", {.version = "1.34.0.0"});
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
  EXPECT_EQ(json.begin().key(), "clients");
  EXPECT_TRUE(json["selected"].is_null());
}

TEST_F(Resolve, ListSelectsAListedPathNotTheRawSetting) {
  fs::path good = make("Good");
  use_clients({good}, fs::path(good.native() + "/"));
  ClientList list = build_client_list(manager);
  EXPECT_EQ(list.selected, good);
  EXPECT_EQ(serialize_client_list(list)["selected"], good.native());
}

}  // namespace
}  // namespace velkaro

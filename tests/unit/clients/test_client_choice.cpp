/*
 * Checks which client choose_client picks from a list, given an optional selected folder. One loop
 * runs a table of cases: a selected path found in the list wins, then a preferred client without a
 * problem, then the first without a problem, and otherwise the result is null.
 */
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

// The defaults describe a usable client that is not preferred, so a case spells out only what
// differs.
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
      // Stops the test before a null pointer is dereferenced below.
      ASSERT_NE(chosen, nullptr) << c.label;
      // Paths "/b/" and "/b" compare unequal, so the first case shows that a selection with a
      // trailing slash still finds its client, and that the path returned is the list's own.
      EXPECT_EQ(chosen->path, fs::path(c.expected)) << c.label;
    }
  }
}

}  // namespace
}  // namespace velkaro

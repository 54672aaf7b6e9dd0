/*
 * Checks how requests are tested against a catalog: which paths count as entries of other authors
 * in a client's mod folders, and which component ids a selection grows into. Both tests build
 * their catalog entries with one helper and run tables of inputs. The path test first lays out
 * files in a temporary folder, since its paths name entries there. Refusals are compared by their
 * text or serialized form, so the wording of those errors is pinned as well.
 */
#include <gtest/gtest.h>

#include "clients/game_version.h"
#include "install/install_transaction.h"
#include "install/other_mods.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The file name follows from the id and version: "alpha" gives velkaro.alpha_1.0.mtmod. The path
// test writes that name out by hand, so the two must change together.
CatalogComponent mod_component(const std::string& id, std::vector<std::string> dependencies = {}, bool required = false) {
  CatalogComponent c;
  c.id = id;
  c.package_id = "velkaro." + id;
  c.version = "1.0";
  c.file = "velkaro." + id + "_1.0.mtmod";
  c.dependencies = std::move(dependencies);
  c.required = required;
  return c;
}

TEST(ReviewedPaths, OnlyFirstLevelEntriesOfOtherAuthorsPass) {
  test::TempDir dir;
  GameClient client;
  client.path = dir / "Tanki";
  client.mods_dir = client.path / "mods" / "1.36.0.1";
  client.res_mods_dir = client.path / "res_mods" / "1.36.0.1";
  Catalog catalog;
  catalog.components = {mod_component("alpha")};
  // The catalog's own file name is placed in both folders on purpose: the table refuses it under
  // mods_dir and accepts it under res_mods_dir.
  write_file(client.mods_dir / "Other.wotmod", "x");
  write_file(client.mods_dir / "velkaro.alpha_1.0.mtmod", "ours");
  write_file(client.mods_dir / "folder" / "inner.wotmod", "x");
  write_file(client.res_mods_dir / "velkaro.alpha_1.0.mtmod", "named like ours");
  write_file(client.res_mods_dir / "gui" / "flash.swf", "x");
  const fs::path state_dir = dir / "state";

  struct Case {
    std::string text;
    std::optional<fs::path> matched;  // none: refused
  };
  // The texts are joined as plain strings so that a doubled slash, a "." step or a trailing slash
  // reaches the check as typed.
  const std::vector<Case> cases = {
      {client.mods_dir.native() + "/Other.wotmod", client.mods_dir / "Other.wotmod"},
      {client.mods_dir.native() + "//./Other.wotmod", client.mods_dir / "Other.wotmod"},
      {client.mods_dir.native() + "/folder/", client.mods_dir / "folder"},
      {client.res_mods_dir.native() + "/velkaro.alpha_1.0.mtmod", client.res_mods_dir / "velkaro.alpha_1.0.mtmod"},
      {client.res_mods_dir.native() + "/gui", client.res_mods_dir / "gui"},
      {client.mods_dir.native() + "/other.wotmod", std::nullopt},  // letter case names another file here
      {client.mods_dir.native() + "/velkaro.alpha_1.0.mtmod", std::nullopt},
      {client.mods_dir.native() + "/folder/inner.wotmod", std::nullopt},
      {client.res_mods_dir.native() + "/gui/flash.swf", std::nullopt},
      {client.mods_dir.native(), std::nullopt},
      {"Other.wotmod", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_reviewed_paths(state_dir, client, catalog, {fs::path(c.text)});
    if (c.matched) {
      ASSERT_TRUE(checked) << c.text << ": " << checked.error().text();
      EXPECT_EQ(*checked, std::vector<fs::path>{*c.matched}) << c.text;
      // Path equality goes element by element and overlooks a doubled slash, so the spelling is
      // compared too: "//./Other.wotmod" has to come back as "/Other.wotmod".
      EXPECT_EQ(checked->front().native(), c.matched->native()) << c.text;
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(serialize_app_error(checked.error()),
                (nlohmann::ordered_json{{"code", "invalid_path"}, {"message", c.text + " is not in the reviewed list"}}));
    }
  }
}

TEST(ResolveSelection, AddsRequiredComponentsAndEverythingTheyNeed) {
  // alpha, beta and gamma need each other in a ring, so asking for gamma pulls in alpha, then
  // beta, and stops at gamma again. delta is required and joins every selection, even an empty
  // request.
  const std::vector<CatalogComponent> components = {mod_component("alpha", {"beta", "ghost"}), mod_component("beta", {"gamma"}),
                                                    mod_component("gamma", {"alpha"}), mod_component("delta", {}, true),
                                                    mod_component("epsilon")};
  struct Case {
    std::vector<std::string> requested;
    std::set<std::string> selection;
  };
  const std::vector<Case> cases = {
      {{}, {"delta"}},
      {{"alpha"}, {"alpha", "beta", "gamma", "delta"}},  // a cycle, and an id that is no component
      {{"epsilon", "epsilon"}, {"delta", "epsilon"}},
      {{"gamma"}, {"alpha", "beta", "gamma", "delta"}},
  };
  for (const auto& c : cases) {
    auto selection = resolve_selection(components, c.requested);
    ASSERT_TRUE(selection);
    EXPECT_EQ(*selection, c.selection);
  }
  // An unknown id is tolerated as a dependency but not in the request, and of two unknown ids the
  // first one is named.
  auto unknown = resolve_selection(components, {"epsilon", "ghost", "phantom"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown component ghost");
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::UnknownComponent);
}

}  // namespace
}  // namespace velkaro

/*
 * Drives the client list and catalog commands through the manager and compares each answer with
 * what reached the disk. Adding or selecting a client changes the settings in memory and in the
 * file, and the two must stay in step even when the write fails. The catalog test replaces the
 * cached catalog between calls and expects each answer to follow it.
 */
#include <gtest/gtest.h>

#include "fixtures/client_world.h"

#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "state/settings.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::ScopedEnv;

struct ClientCommands : test::ClientWorld {
  // Loads the file anew, so the checks see what was written and not the manager's memory.
  ManagerSettings saved() { return load_settings(manager.roaming_root); }
};

TEST_F(ClientCommands, AddSelectAndList) {
  fs::path a = make("A");
  fs::path old = make("Old", {.version = "1.20.0.0"});
  // Set in memory only; add_client saves the settings as a whole, and 45 reads back as 30.
  manager.settings.value.check_interval_minutes = 45;

  auto added = call(manager, "add_client", {{"path", old.native()}});
  ASSERT_TRUE(added.ok) << added.value;
  EXPECT_EQ(added.value["clients"].size(), 1u);
  EXPECT_EQ(added.value["clients"][0]["problem"], "old_version");
  EXPECT_EQ(added.value["selected"], old.native());  // an unsupported client is accepted
  EXPECT_EQ(saved().check_interval_minutes, 30u);

  // The same folder written differently is not listed twice, but becomes the selection text.
  std::string other_text = old.native() + "//";
  added = call(manager, "add_client", {{"path", other_text}});
  ASSERT_TRUE(added.ok);
  EXPECT_EQ(saved().manual_clients, (std::vector<fs::path>{old}));
  // The file keeps the text as given, with its two slashes, while the answer names the listed
  // folder it matches.
  EXPECT_EQ(saved().selected_client, fs::path(other_text));
  EXPECT_EQ(added.value["selected"], old.native());

  ASSERT_TRUE(call(manager, "add_client", {{"path", a.native()}}).ok);
  auto selected = call(manager, "select_client", {{"path", "no client here"}});
  ASSERT_TRUE(selected.ok);
  EXPECT_EQ(saved().selected_client, fs::path("no client here"));
  // The stored selection matches no client, and Old, though added first, has a problem, so A is
  // chosen. The unmatched text stays saved.
  EXPECT_EQ(selected.value["selected"], a.native());  // the first usable client

  auto listed = call(manager, "list_clients");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value, selected.value);
}

TEST_F(ClientCommands, AddingAFolderThatIsNoClientChangesNothing) {
  fs::path empty = fixture->dir / "empty";
  fs::create_directories(empty);
  auto answer = call(manager, "add_client", {{"path", empty.native()}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "client_not_found");
  EXPECT_EQ(answer.value["message"], "no game client in " + empty.native());
  // The refusal comes before any save, so not even a settings file appears.
  EXPECT_FALSE(fs::exists(settings_path(manager.roaming_root)));

  auto wrong = call(manager, "add_client", {{"path", 5}});
  ASSERT_FALSE(wrong.ok);
  // A path of the wrong type is answered with plain text, not with an object holding a code and
  // message.
  EXPECT_TRUE(wrong.value.is_string());
}

TEST_F(ClientCommands, AFailedSettingsWriteKeepsTheOldState) {
  fs::path a = make("A");
  fs::path b = make("B");
  ASSERT_TRUE(call(manager, "add_client", {{"path", a.native()}}).ok);
  // A file where the settings' folder must be makes the write fail.
  fs::path file = settings_path(manager.roaming_root);
  // The first add created this folder, so it must go before a file can take its name.
  fs::remove_all(file.parent_path());
  test::write_file(file.parent_path(), "x");

  auto added = call(manager, "add_client", {{"path", b.native()}});
  ASSERT_FALSE(added.ok);
  EXPECT_EQ(added.value["code"], "io");
  auto listed = call(manager, "list_clients");
  ASSERT_TRUE(listed.ok);
  // B was not kept in memory either: the list still holds A alone, although the saved file is
  // gone.
  EXPECT_EQ(listed.value["clients"].size(), 1u);
  EXPECT_EQ(listed.value["selected"], a.native());
}

TEST_F(ClientCommands, CatalogCommandAnswersNullOrThePageForm) {
  auto none = call(manager, "get_catalog");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  OrderedJson foreign = test::catalog_document();
  // A catalog with the package other.x is answered as null, just like no catalog, and not as an
  // error.
  foreign["components"] = {test::component_entry("x", "other.x")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(foreign));
  auto refused = call(manager, "get_catalog");
  ASSERT_TRUE(refused.ok);
  EXPECT_TRUE(refused.value.is_null());

  OrderedJson doc = test::catalog_document("9.9");
  doc["components"] = {test::component_entry("hangar", "velkaro.hangar")};
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  // Takes the raw answer, because parsing would lose the spacing that the next two checks look at.
  auto answer = test::call_command(manager, "get_catalog");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json.find('\n'), std::string::npos);  // compact
  EXPECT_EQ(answer.json.find("\": "), std::string::npos);
  Json page = Json::parse(answer.json);
  EXPECT_EQ(page["modpackVersion"], "9.9");
  EXPECT_EQ(page["components"][0]["id"], "hangar");
  EXPECT_TRUE(page["previewsDir"].is_null());
}

}  // namespace
}  // namespace velkaro

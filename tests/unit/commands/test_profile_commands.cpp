#include <sys/file.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/game_client.h"
#include "clients/running_game.h"
#include "codes/share_code.h"
#include "fixtures/client_world.h"
#include "fixtures/process_fixture.h"
#include "fsx/fsx.h"
#include "platform/folder_lock.h"
#include "profiles/profile_store.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::read_file;
using test::write_file;

struct ProfileCommands : test::ClientWorld {
  fs::path client = make("Tanki");
  fs::path configs = modpack_config_dir(client);
  fs::path store_file = configs / "profiles.json";

  void SetUp() override {
    use_clients({client}, client);
    manager.operation_lock_timeout = 50ms;
  }

  Json at(Json args) const {
    args["clientPath"] = client.native();
    return args;
  }
  Json ok(std::string_view command, Json args) {
    auto answer = call(manager, command, at(std::move(args)));
    EXPECT_TRUE(answer.ok) << command << " " << answer.value;
    return answer.value;
  }
  std::string save(std::string name) { return ok("save_profile", {{"name", name}})["profiles"].back()["id"]; }
  static void expect_error(const test::ParsedAnswer& answer, std::string_view code, std::string_view message) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, (Json{{"code", code}, {"message", message}}));
  }
};

TEST_F(ProfileCommands, EveryCommandChecksInItsOrder) {
  std::string id = save("Main");
  fs::path nowhere = fixture->dir / "nowhere";
  const std::string running = "the game is running from " + client.native();
  struct Row {
    const char* command;
    Json args;  // arguments the command's own work refuses
    const char* own_code;
    std::string own_message;
    bool changes;
  };
  const Row rows[] = {
      {"list_profiles", Json::object(), nullptr, "", false},
      {"save_profile", {{"name", " "}}, "profile_name", "empty profile name", true},
      {"activate_profile", {{"id", "nobody"}}, "profile_missing", "no profile nobody", true},
      {"rename_profile", {{"id", "nobody"}, {"name", "\t"}}, "profile_name", "empty profile name", true},
      {"rename_profile", {{"id", "nobody"}, {"name", "New"}}, "profile_missing", "no profile nobody", true},
      {"delete_profile", {{"id", "nobody"}}, "profile_missing", "no profile nobody", true},
      {"import_profile", {{"code", "dv1.AAAA"}, {"name", nullptr}}, "profile_code", "not a Durnevaro profile code", true},
      {"export_profile", {{"id", "nobody"}}, "profile_missing", "no profile nobody", false},
  };
  const std::string before = read_file(store_file);
  auto expect_own = [&](const Row& row, const test::ParsedAnswer& answer, const char* when) {
    if (row.own_code == nullptr) {
      EXPECT_TRUE(answer.ok) << row.command << " " << when;
    } else {
      EXPECT_EQ(answer.value, (Json{{"code", row.own_code}, {"message", row.own_message}})) << row.command << " " << when;
    }
  };
  {
    // Busy comes first, even for a client that does not exist; the two readers take no lock.
    auto guard = lock_operation(manager);
    ASSERT_TRUE(guard);
    for (const Row& row : rows) {
      Json elsewhere = row.args;
      elsewhere["clientPath"] = nowhere.native();
      auto answer = call(manager, row.command, elsewhere);
      if (row.changes) {
        expect_error(answer, "busy", "another operation is running");
      } else {
        EXPECT_EQ(answer.value["code"], "client_not_found") << row.command;
        expect_own(row, call(manager, row.command, at(row.args)), "while busy");
      }
    }
    // A missing argument is refused before the lock is asked for.
    auto no_name = call(manager, "save_profile", at(Json::object()));
    EXPECT_FALSE(no_name.ok);
    EXPECT_TRUE(no_name.value.is_string()) << no_name.value;
  }
  for (const Row& row : rows) {
    Json elsewhere = row.args;
    elsewhere["clientPath"] = nowhere.native();
    auto answer = call(manager, row.command, elsewhere);
    EXPECT_EQ(answer.value["code"], "client_not_found") << row.command;
    EXPECT_EQ(answer.value["message"], "no game client found") << row.command;
  }
  {
    test::GameProcess game(client);
    ASSERT_EQ(is_game_running_in(client), true);
    for (const Row& row : rows) {
      auto answer = call(manager, row.command, at(row.args));
      if (row.changes) {
        expect_error(answer, "client_running", running);
      } else {
        expect_own(row, answer, "while the game runs");
      }
    }
    EXPECT_TRUE(call(manager, "export_profile", at({{"id", id}})).ok);
  }
  for (const Row& row : rows) expect_own(row, call(manager, row.command, at(row.args)), "at last");
  EXPECT_EQ(read_file(store_file), before);

  // Without any client every command answers client_not_found.
  use_clients({}, std::nullopt);
  for (const Row& row : rows) {
    Json selected = row.args;
    selected["clientPath"] = nullptr;
    EXPECT_EQ(call(manager, row.command, selected).value["code"], "client_not_found") << row.command;
  }
}

TEST_F(ProfileCommands, ListSaveRenameDelete) {
  EXPECT_EQ(ok("list_profiles", Json::object()), Json::parse(R"({"max":12,"active":null,"profiles":[]})"));
  double before = fsx::now_unix_seconds();
  Json list = ok("save_profile", {{"name", "  Бой   на Прохоровке "}});
  ASSERT_EQ(list["profiles"].size(), 1u);
  const Json first = list["profiles"][0];
  EXPECT_EQ(first["name"], "Бой на Прохоровке");
  EXPECT_EQ(first["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(first["created"], first["updated"]);
  EXPECT_GE(first["created"].get<double>(), before);
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(list["active"], first["id"]);
  // With clientPath null the selected client is meant.
  EXPECT_EQ(call(manager, "list_profiles", {{"clientPath", nullptr}}).value, list);

  std::string second = save("Second");
  std::this_thread::sleep_for(5ms);
  // A rename to the same name still counts as a change.
  Json renamed = ok("rename_profile", {{"id", second}, {"name", "Second"}});
  EXPECT_GT(renamed["profiles"][1]["updated"].get<double>(), renamed["profiles"][1]["created"].get<double>());
  EXPECT_EQ(renamed["active"], second);

  // Deleting another profile keeps the mark; deleting the active one clears it.
  Json deleted = ok("delete_profile", {{"id", first["id"]}});
  EXPECT_EQ(deleted["active"], second);
  EXPECT_EQ(ok("delete_profile", {{"id", second}})["active"], nullptr);

  // Every profile with the id goes, and the kept entries stay.
  write_file(store_file, R"({"active":"d","profiles":[{"id":"d","name":"1","data":{}},"kept",)"
                         R"({"id":"e","name":"2","data":{}},{"id":"d","name":"3","data":{}}]})");
  Json twice = ok("delete_profile", {{"id", "d"}});
  EXPECT_EQ(twice["active"], nullptr);
  ASSERT_EQ(twice["profiles"].size(), 1u);
  EXPECT_EQ(Json::parse(read_file(store_file))["profiles"][1], "kept");
}

TEST_F(ProfileCommands, ActivatingTheActiveProfileWritesAgain) {
  write_file(configs / "config.json", R"({"zoom":1})");
  std::string id = save("Main");
  Json list = ok("activate_profile", {{"id", id}});
  double first = durable_saved_at(configs, "config.json");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ok("activate_profile", {{"id", id}}), list);
  EXPECT_GT(durable_saved_at(configs, "config.json"), first);
  EXPECT_EQ(read_file(configs / "config.json"), "{\n  \"zoom\": 1\n}");
}

TEST_F(ProfileCommands, ImportNamesAndTheLimit) {
  write_file(configs / "config.json", R"({"zoom":1})");
  std::string id = save("From code");
  const std::string code = ok("export_profile", {{"id", id}});

  // A blank name argument counts as none; a name is passed on and normalized.
  Json list = ok("import_profile", {{"code", code}, {"name", " Given  name "}});
  EXPECT_EQ(list["profiles"][1]["name"], "Given name");
  EXPECT_EQ(list["profiles"][1]["active"], false);
  EXPECT_EQ(list["active"], id);

  // The same name with the same settings is there already: nothing is added or written,
  // whichever way the name comes.
  const std::string stored = read_file(store_file);
  for (const Json& args : {Json{{"code", "\n " + code + " \n"}, {"name", "   "}}, Json{{"code", code}},
                           Json{{"code", code}, {"name", "Given name "}}}) {
    EXPECT_EQ(ok("import_profile", args), list) << args.dump();
  }
  EXPECT_EQ(read_file(store_file), stored);
  // Other settings under the same name make another profile.
  const std::string other = codes::encode_share_code("DV1.", R"({"data":{"config":{"zoom":2}},"name":"From code"})");
  EXPECT_EQ(ok("import_profile", {{"code", other}})["profiles"].size(), 3u);

  // A code whose name is no text needs a name.
  const std::string nameless = codes::encode_share_code("DV1.", R"({"data":{"config":{"k":1}},"name":5})");
  expect_error(call(manager, "import_profile", at({{"code", nameless}, {"name", nullptr}})), "profile_name",
               "empty profile name");
  EXPECT_EQ(ok("import_profile", {{"code", nameless}, {"name", "Named"}})["profiles"].back()["name"], "Named");

  while (ok("list_profiles", Json::object())["profiles"].size() < 12) save("filler");
  const std::string full = read_file(store_file);
  // A full store still answers a profile it has, and refuses a new one.
  EXPECT_EQ(ok("import_profile", {{"code", code}, {"name", nullptr}})["profiles"].size(), 12u);
  expect_error(call(manager, "import_profile", at({{"code", code}, {"name", "Thirteenth"}})), "profile_limit",
               "at most 12 profiles");
  expect_error(call(manager, "save_profile", at({{"name", " "}})), "profile_limit", "at most 12 profiles");
  // A bad code is looked at before the limit.
  EXPECT_EQ(call(manager, "import_profile", at({{"code", "DV1."}})).value["code"], "profile_code");
  EXPECT_EQ(read_file(store_file), full);
}

// The lock on the client folder stands for a change of another process on the same client.
TEST_F(ProfileCommands, ChangesWaitForAnotherProcessOnTheClient) {
  const std::string id = save("Kept");
  const std::string code = ok("export_profile", {{"id", id}});
  const std::string before = read_file(store_file);
  {
    FolderLock other(client);
    ASSERT_EQ(other.take(LOCK_EX, 0ms, 1ms), FolderLock::Take::Taken);
    const Json changes[][2] = {{"save_profile", {{"name", "X"}}},
                               {"activate_profile", {{"id", id}}},
                               {"rename_profile", {{"id", id}, {"name", "X"}}},
                               {"delete_profile", {{"id", id}}},
                               {"import_profile", {{"code", code}, {"name", nullptr}}}};
    for (const auto& [command, args] : changes) {
      expect_error(call(manager, command.get<std::string>(), at(args)), "busy", "another operation is running");
    }
    EXPECT_EQ(read_file(store_file), before);
    EXPECT_TRUE(call(manager, "list_profiles", at(Json::object())).ok);
    EXPECT_TRUE(call(manager, "export_profile", at({{"id", id}})).ok);
  }
  EXPECT_EQ(ok("save_profile", {{"name", "After"}})["profiles"].size(), 2u);
}

// A store that its own reader would refuse would list as empty, and the next save would
// write over every profile: such a store is never written.
TEST_F(ProfileCommands, AStoreThatCouldNotBeReadBackIsNotWritten) {
  save("Main");
  auto deep = [](std::size_t arrays) {
    return R"({"data":{"config":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}}";
  };
  // The deepest settings a code may carry are read back from profiles.json.
  ASSERT_EQ(ok("import_profile", {{"code", codes::encode_share_code("DV1.", deep(123))}, {"name", "Deep"}})["profiles"]
                .size(),
            2u);
  const std::string before = read_file(store_file);

  // config.json as deep as the reader goes: as a profile it would be four levels deeper.
  write_file(configs / "config.json", R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}");
  auto saved = call(manager, "save_profile", at({{"name", "Too deep"}}));
  expect_error(saved, "json", "profiles.json would nest deeper than 128 levels");

  // A small code whose settings, pretty in the file, outgrow what the reader reads.
  std::string zeros = R"({"data":{"config":{"a":[0)";
  while (zeros.size() < (std::size_t{4} << 20) - 64) zeros += ",0";
  zeros += "]}},\"name\":\"big\"}";
  const std::string big = codes::encode_share_code("DV1.", zeros);
  ASSERT_LT(big.size(), 49152u);
  auto imported = call(manager, "import_profile", at({{"code", big}, {"name", nullptr}}));
  EXPECT_EQ(imported.value["code"], "io") << imported.value;
  EXPECT_EQ(imported.value["message"], "profiles.json would be larger than 16777216 bytes");

  EXPECT_EQ(read_file(store_file), before);
  EXPECT_EQ(ok("list_profiles", Json::object())["profiles"].size(), 2u);
}

// Two machines: a code made on one is imported and applied on the other.
TEST_F(ProfileCommands, ACodeTravelsToAnotherMachine) {
  write_file(configs / "config.json",
             R"({"zoom":3,"theme":"dark","server_url":"https://a","bind_code":"A-1","send_stats":true})");
  write_file(configs / "components.json", R"({"crosshair":{"size":2,"color":"red"}})");
  std::string id = save("Турнир");
  const Json exported = ok("export_profile", {{"id", id}});
  ASSERT_TRUE(exported.is_string());
  const std::string code = exported;
  EXPECT_EQ(ok("export_profile", {{"id", id}}), exported);
  EXPECT_EQ(code.find("server_url"), std::string::npos);

  auto other = test::make_test_manager();
  Manager& b = *other->manager;
  fs::path b_client = other->dir / "Games" / "Tanki";
  test::write_client_folder(b_client);
  b.settings.value.manual_clients = {b_client};
  b.settings.value.selected_client = b_client;
  fs::path b_configs = modpack_config_dir(b_client);
  write_file(b_configs / "config.json",
             R"({"zoom":1,"theme":7,"server_url":"https://b","bind_code":"B-2","settings_action":"keep"})");
  write_file(b_configs / "components.json", R"({"crosshair":{"size":1,"shape":"dot"},"minimap":{"x":1}})");
  auto b_saved = call(b, "save_profile", {{"clientPath", nullptr}, {"name", "Own"}});
  ASSERT_TRUE(b_saved.ok);
  const std::string own = b_saved.value["active"];

  double before = fsx::now_unix_seconds();
  auto imported = call(b, "import_profile", {{"clientPath", nullptr}, {"code", code}, {"name", nullptr}});
  double after = fsx::now_unix_seconds();
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value["active"], own);
  ASSERT_EQ(imported.value["profiles"].size(), 2u);
  const Json profile = imported.value["profiles"][1];
  EXPECT_EQ(profile["name"], "Турнир");
  EXPECT_NE(profile["id"], id);
  EXPECT_EQ(profile["active"], false);
  EXPECT_EQ(profile["created"], profile["updated"]);
  EXPECT_GE(profile["created"].get<double>(), before);
  EXPECT_LE(profile["created"].get<double>(), after);
  // The same name and settings give the same code on the other side too.
  EXPECT_EQ(call(b, "export_profile", {{"clientPath", nullptr}, {"id", profile["id"]}}).value, exported);

  auto applied = call(b, "activate_profile", {{"clientPath", b_client.native()}, {"id", profile["id"]}});
  ASSERT_TRUE(applied.ok) << applied.value;
  EXPECT_EQ(applied.value["active"], profile["id"]);
  // The other machine's private keys stay; the theme of another type stays too.
  EXPECT_EQ(Json::parse(read_file(b_configs / "config.json")),
            Json::parse(R"({"zoom":3,"theme":7,"server_url":"https://b","bind_code":"B-2","settings_action":"keep"})"));
  EXPECT_EQ(Json::parse(read_file(b_configs / "components.json")),
            Json::parse(R"({"crosshair":{"size":2,"color":"red","shape":"dot"},"minimap":{"x":1}})"));
  // The first machine is untouched.
  EXPECT_EQ(Json::parse(read_file(configs / "config.json"))["server_url"], "https://a");
}

}  // namespace
}  // namespace velkaro

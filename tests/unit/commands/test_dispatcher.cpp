/*
 * Checks the way from a command's name and JSON arguments to its JSON answer, and then the
 * settings and deep-link commands that are called that way. Arguments are checked against the
 * kinds declared in the command table before the handler runs, and a result or an error is turned
 * into compact JSON at the end. Some tests build a small table of their own to look at the
 * dispatcher alone, and others use the real table with a manager in a temporary folder. The
 * settings tests also compare the file, the autostart entry and the settings in memory, which have
 * to change together or not at all.
 */
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::call_command;

TEST(Dispatcher, NamesMatchExactly) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  // Near misses of a real name: another case, a space at the end, a missing underscore, a mere
  // beginning and the empty name. None may be matched loosely.
  for (const char* name : {"Get_settings", "get_settings ", "getsettings", "GET_SETTINGS", "get", ""}) {
    auto a = call_command(m, name);
    EXPECT_FALSE(a.ok);
    // An unknown command is answered with a plain JSON string, not with an object that has a code
    // and a message.
    EXPECT_EQ(Json::parse(a.json), fmt::format("Command {} not found", name)) << name;
  }
  EXPECT_TRUE(call_command(m, "get_settings").ok);
  // Every name of the table is within the lengths that are looked up.
  for (const auto& name : command_table().names()) {
    // A new command whose name falls outside 8 to 22 characters fails here. The longest allowed
    // length is in use: read_installer_profile has exactly 22.
    EXPECT_GE(name.size(), 8u);
    EXPECT_LE(name.size(), 22u);
  }
}

TEST(Dispatcher, ArgumentErrorsAreStringsAndChangeNothing) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "command update_settings missing required key settings"},
      {{{"settings", 5}},
       "invalid args `settings` for command `update_settings`: invalid type: integer `5`, expected "
       "struct ManagerSettings"},
      {{{"settings", {{"autostart", "yes"}}}},
       "invalid args `settings` for command `update_settings`: invalid type: string \"yes\", expected "
       "a boolean"},
  };
  for (const auto& c : cases) {
    auto a = call(m, "update_settings", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // No settings file was ever written for this manager, so its absence shows that none of the bad
  // calls got as far as saving.
  EXPECT_FALSE(std::filesystem::exists(settings_path(m.roaming_root)));
}

TEST(Dispatcher, ArgumentKinds) {
  CommandTable table;
  // One argument of each kind, and a handler that gives back what it was handed, so the answer
  // shows how each kind was read.
  table.add({"probe_command",
             {{"path", ArgType::Text}, {"clientPath", ArgType::OptionalText}, {"on", ArgType::Boolean},
              {"ids", ArgType::TextList}},
             [](Manager&, const Args& args) -> Result<OrderedJson> {
               // OrderedJson keeps the order of insertion, which lets the test compare the whole
               // answer as text.
               OrderedJson out;
               out["path"] = args.text("path");
               out["clientPath"] = args.optional_text("clientPath") ? OrderedJson(*args.optional_text("clientPath"))
                                                                    : OrderedJson(nullptr);
               out["on"] = args.boolean("on");
               out["ids"] = args.texts("ids");
               return out;
             }});
  auto fixture = test::make_test_manager();
  TaskRunner runner;
  Dispatcher dispatcher(*fixture->manager, runner, table);
  // Turns the callback into a plain return value: the callback fills the promise and get() waits
  // for it. Capturing the promise by reference works because the lambda does not return before
  // that.
  auto run = [&](Json args) {
    std::promise<CommandAnswer> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatcher.dispatch_command("probe_command", std::move(args), [&](CommandAnswer a) { p.set_value(a); }));
    return f.get();
  };
  // Absent "clientPath" counts as null; extra members are ignored; the answer is compact.
  auto ok = run({{"path", "/a"}, {"on", true}, {"ids", {"x"}}, {"extra", 1}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"path":"/a","clientPath":null,"on":true,"ids":["x"]})");

  // Null is accepted for an optional text but is a type error for a required one, while leaving
  // out a required key has an error of its own. A list is checked element by element, so {1} is
  // refused for its number.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"path", 5}, {"on", true}, {"ids", Json::array()}},
       "invalid args `path` for command `probe_command`: invalid type: integer `5`, expected a string"},
      {{{"path", nullptr}, {"on", true}, {"ids", Json::array()}},
       "invalid args `path` for command `probe_command`: invalid type: null, expected a string"},
      {{{"path", "/a"}, {"clientPath", 1}, {"on", true}, {"ids", Json::array()}},
       "invalid args `clientPath` for command `probe_command`: invalid type: integer `1`, expected a string"},
      {{{"path", "/a"}, {"on", "true"}, {"ids", Json::array()}},
       "invalid args `on` for command `probe_command`: invalid type: string \"true\", expected a boolean"},
      {{{"path", "/a"}, {"on", true}, {"ids", {1}}},
       "invalid args `ids` for command `probe_command`: invalid type: integer `1`, expected a string"},
      {{{"path", "/a"}, {"ids", Json::array()}}, "command probe_command missing required key on"},
  };
  for (const auto& c : cases) {
    auto a = run(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(Json::parse(a.json), c.error);
  }
}

TEST(Dispatcher, AnswerForms) {
  auto err = into_ipc_result(std::unexpected(new_coded_error(ErrorCode::ClientNotFound, "no game client found")));
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.json, R"({"code":"client_not_found","message":"no game client found"})");
  // A result that cannot be written as JSON becomes the writer's error text.
  auto bad = into_ipc_result(OrderedJson(std::string("/games/\xFF")));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(Json::parse(bad.json).is_string());
  EXPECT_EQ(into_ipc_result(OrderedJson(nullptr)).json, "null");
}

TEST(Dispatcher, CommandsRunAtTheSameTime) {
  std::promise<void> release;
  // A shared_future can be copied, so the handler can hold its own copy and wait on it.
  std::shared_future<void> released = release.get_future().share();
  CommandTable table;
  table.add({"slow_command", {}, [released](Manager&, const Args&) -> Result<OrderedJson> {
               released.wait();
               return OrderedJson("slow");
             }});
  table.add({"fast_command", {}, [](Manager&, const Args&) -> Result<OrderedJson> { return OrderedJson("fast"); }});
  auto fixture = test::make_test_manager();
  TaskRunner runner;
  Dispatcher dispatcher(*fixture->manager, runner, table);
  std::promise<std::string> fast;
  std::promise<std::string> slow;
  EXPECT_TRUE(dispatcher.dispatch_command("slow_command", Json::object(), [&](CommandAnswer a) { slow.set_value(a.json); }));
  EXPECT_TRUE(dispatcher.dispatch_command("fast_command", Json::object(), [&](CommandAnswer a) { fast.set_value(a.json); }));
  // The slow command is still waiting for the release on the next line. If commands ran one after
  // another, this get() would never return, so a hang here means that they no longer run side by
  // side.
  EXPECT_EQ(fast.get_future().get(), "\"fast\"");
  release.set_value();
  EXPECT_EQ(slow.get_future().get(), "\"slow\"");
}

TEST(SettingsCommands, UpdateStoresNormalizedAndFollowsAutostartOnlyWhenAsked) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  auto entry = fixture->autostart_entry();

  // Not asked yet: the registration is not touched whatever "autostart" says.
  auto a = call(m, "update_settings", {{"settings", {{"autostart", true}, {"checkIntervalMinutes", 45}}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // 45 is not stored as given. The answer carries the value after normalizing, here 30, so the
  // page sees what was really kept.
  EXPECT_EQ(a.value["checkIntervalMinutes"], 30);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // Now that the question counts as answered, the registration follows "autostart" and the entry
  // appears.
  a = call(m, "update_settings", {{"settings", {{"autostart", true}, {"autostartAsked", true}}}});
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(test::read_file(entry).find("Exec=\"/usr/bin/velkaro-manager\" --background"), std::string::npos);

  // Settings may also come as an array read by position: false is autostart and true is
  // autostartAsked, in the order of the JSON below. The members after them are left out.
  a = call(m, "update_settings", {{"settings", Json::array({false, true})}});
  ASSERT_TRUE(a.ok);
  EXPECT_FALSE(std::filesystem::exists(entry));

  auto got = call(m, "get_settings");
  EXPECT_EQ(got.value, a.value);
  EXPECT_EQ(call_command(m, "get_settings").json,
            R"({"autostart":false,"autostartAsked":true,"notifications":true,"autoMigrate":true,)"
            R"("checkIntervalMinutes":30,"language":"auto","selectedClient":null,"manualClients":[]})");
}

TEST(SettingsCommands, NothingIsSavedUnlessTheRegistrationFollows) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  // The question always counts as answered here, so each call that changes "autostart" also has to
  // change the registration.
  auto answered = [](bool autostart, const char* language) {
    return Json{{"settings", {{"autostart", autostart}, {"autostartAsked", true}, {"language", language}}}};
  };
  ASSERT_TRUE(call(m, "update_settings", answered(false, "auto")).ok);
  const std::string saved = test::read_file(settings_path(m.roaming_root));

  // A non-empty folder where the entry file must go makes the registration fail.
  std::filesystem::create_directories(fixture->autostart_entry() / "inner");
  auto a = call(m, "update_settings", answered(true, "en"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "autostart");
  // The language was part of the same request. It has to stay "auto" as well, since a request is
  // stored whole or not at all.
  EXPECT_EQ(call(m, "get_settings").value["autostart"], false);
  EXPECT_EQ(call(m, "get_settings").value["language"], "auto");
  EXPECT_EQ(test::read_file(settings_path(m.roaming_root)), saved);
  // A new manager reads the settings from disk, so this looks at what was stored and not at what
  // the old one remembers.
  test::rebuild_manager(*fixture);
  EXPECT_FALSE(current_settings(*fixture->manager).autostart);

  // What needs no registration is saved as before.
  a = call(*fixture->manager, "update_settings", answered(false, "en"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(load_settings(fixture->roaming_root()).language, Language::En);

  // Settings that cannot be saved take back the registration made for them.
  std::filesystem::remove_all(fixture->autostart_entry());
  std::filesystem::remove_all(settings_path(fixture->roaming_root()).parent_path());
  test::write_file(settings_path(fixture->roaming_root()).parent_path(), "x");
  a = call(*fixture->manager, "update_settings", answered(true, "en"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "io");
  EXPECT_FALSE(std::filesystem::exists(fixture->autostart_entry()));
  EXPECT_FALSE(current_settings(*fixture->manager).autostart);
}

TEST(LinkCommands, TakeDeepLink) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  EXPECT_EQ(call_command(m, "take_deep_link").json, "null");
  set_pending_deep_link(m, {DeepLink::Kind::Profile, "DV1.abc", std::nullopt});
  EXPECT_EQ(call_command(m, "take_deep_link").json, R"({"kind":"profile","code":"DV1.abc"})");
  // Taking a link also removes it, so the page handles it once and a second call gets null.
  EXPECT_EQ(call_command(m, "take_deep_link").json, "null");
}

}  // namespace
}  // namespace velkaro

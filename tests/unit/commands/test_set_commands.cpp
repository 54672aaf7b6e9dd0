/*
 * Drives the commands for component sets through test::call, by name and JSON arguments, and
 * checks both the answer and what ends up in sets.json under the test's roaming root. A changing
 * command answers with the list of sets as it stands after the change, so tests read results there
 * and go to the file for what the answer leaves out, such as tombstones. Most refusals carry a
 * code and a message, and several tests fix which check comes first when more than one would fail.
 * Two locks guard changes: the manager's operation lock and a lock on the folder of sets.json.
 */
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "sets/set_code.h"
#include "sets/set_file_lock.h"
#include "sets/set_library.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::read_file;
using test::write_file;

// Members are initialized in the order they are declared: fixture owns the manager, the reference
// points into it, and sets_file is worked out from its roaming root. Moving either of the last two
// above fixture would read an object that does not exist yet.
struct SetCommands : ::testing::Test {
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  fs::path sets_file = sets::sets_path(manager.roaming_root);

  // The test that holds the operation lock sends six changing commands in a row; a short wait
  // keeps those refusals from holding up the run.
  void SetUp() override { manager.operation_lock_timeout = 100ms; }

  // A failed save is reported but does not end the test, since the ASSERT macros need a function
  // returning void. The caller then gets the error object, and its own look at the sets fails too.
  Json save(std::string name, std::vector<std::string> components = {"a"}) {
    auto answer = call(manager, "save_set", {{"name", name}, {"components", components}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  // Reads the file, not an answer. A new set goes to the end of the list, so right after a save
  // this is the id of the set just saved. At least one set must be stored, as back() on an empty
  // vector is undefined.
  std::string last_id() { return sets::load_sets_or_default(sets_file).sets.back().id; }
  // Suits refusals that come as an object with code and message. Arguments of the wrong type are
  // answered with a plain string, which cannot be looked up by key, so they are checked without
  // this helper.
  static void expect_error(const test::ParsedAnswer& answer, std::string_view code, std::string_view message) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], code) << answer.value;
    EXPECT_EQ(answer.value["message"], message) << answer.value;
  }
};

TEST_F(SetCommands, SaveRenameDuplicateDelete) {
  auto empty = call(manager, "list_sets");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::parse(R"({"max":12,"sets":[]})"));

  // The name is trimmed. Of the four components "Bad" is dropped and the second "a" is a repeat,
  // which leaves b and a in the order given, not sorted.
  Json list = save("  Main ", {"b", "a", "Bad", "a"});
  ASSERT_EQ(list["sets"].size(), 1u);
  EXPECT_EQ(list["max"], 12);
  // A reference into list, which is not touched again, so it keeps the values from before the
  // rename for the comparisons below.
  const Json& main = list["sets"][0];
  EXPECT_EQ(main["name"], "Main");
  EXPECT_EQ(main["components"], Json::parse(R"(["b","a"])"));
  EXPECT_EQ(main["created"], main["updated"]);
  const std::string id = main["id"];

  auto renamed = call(manager, "rename_set", {{"id", id}, {"name", "Turnir"}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value["sets"][0]["name"], "Turnir");
  EXPECT_EQ(renamed.value["sets"][0]["created"], main["created"]);
  // Not strictly greater: the rename may fall on the same clock reading as the save.
  EXPECT_GE(renamed.value["sets"][0]["updated"].get<double>(), main["updated"].get<double>());

  auto copy = call(manager, "duplicate_set", {{"id", id}, {"name", "Copy"}});
  ASSERT_TRUE(copy.ok) << copy.value;
  ASSERT_EQ(copy.value["sets"].size(), 2u);
  // A duplicate takes over only the components. It gets an id and times of its own, with created
  // equal to updated as for a newly saved set.
  const Json& duplicate = copy.value["sets"][1];
  EXPECT_NE(duplicate["id"], id);
  EXPECT_EQ(duplicate["components"], main["components"]);
  EXPECT_EQ(duplicate["created"], duplicate["updated"]);

  auto deleted = call(manager, "delete_set", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  ASSERT_EQ(deleted.value["sets"].size(), 1u);
  EXPECT_EQ(deleted.value["sets"][0]["name"], "Copy");
  // The tombstone is looked up in the file because the answer lists only the live sets.
  auto stored = sets::load_sets_or_default(sets_file);
  ASSERT_EQ(stored.deleted.size(), 1u);
  EXPECT_EQ(stored.deleted[0].id, id);

  // The tombstone left by the first deletion does not count as a set, so deleting again is refused
  // like an id that never existed.
  expect_error(call(manager, "delete_set", {{"id", id}}), "set_missing", "no set " + id);
  expect_error(call(manager, "rename_set", {{"id", "nobody"}, {"name", "Good"}}), "set_missing", "no set nobody");
  // A blank name is refused before the id is looked up.
  expect_error(call(manager, "rename_set", {{"id", "nobody"}, {"name", "   "}}), "set_name", "empty set name");
  // The component list is empty as well, but the name is what gets reported.
  expect_error(call(manager, "save_set", {{"name", " "}, {"components", Json::array()}}), "set_name",
               "empty set name");
  // Arguments of the wrong type are refused before anything runs.
  auto wrong = call(manager, "save_set", {{"name", "X"}, {"components", "a"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.is_string());
}

TEST_F(SetCommands, DeletingKeepsOneTombstonePerIdAndTheLastHundred) {
  // The file starts with exactly 100 tombstones: t0 to t99 and x make 101, and t0 is taken out
  // again. Set x is live and also has a tombstone from before, as after a deletion that was
  // followed by a return.
  sets::SetsFile library;
  for (int i = 0; i < 100; ++i) library.deleted.push_back({fmt::format("t{}", i), double(i)});
  library.deleted.push_back({"x", 1});
  library.deleted.erase(library.deleted.begin());
  library.sets.push_back({"x", "X", {}, 0, 0});
  write_file(sets_file, *sets::write_sets_json(library));

  ASSERT_TRUE(call(manager, "delete_set", {{"id", "x"}}).ok);
  auto stored = sets::load_sets_or_default(sets_file);
  ASSERT_EQ(stored.deleted.size(), 100u);
  // The old tombstone of x is replaced, so t1 to t99 and the new x make 100 and nothing is cut.
  // Had the old one stayed, there would be 101 and the cut would leave t2 in front.
  EXPECT_EQ(stored.deleted.front().id, "t1");
  EXPECT_EQ(stored.deleted.back().id, "x");
  // The times written above reach 99 at most and the old one of x was 1, so a value over 1000 can
  // only come from the deletion itself.
  EXPECT_GT(stored.deleted.back().deleted, 1000);
  EXPECT_EQ(std::count_if(stored.deleted.begin(), stored.deleted.end(), [](auto& t) { return t.id == "x"; }), 1);

  // With 100 tombstones of other ids, a deletion drops the first.
  library.deleted.clear();
  // The library in memory still holds the live set x, because the deletion changed only the file;
  // writing it out again brings x back. Here t0 to t99 and the new x make 101, so t0 goes.
  for (int i = 0; i < 100; ++i) library.deleted.push_back({fmt::format("t{}", i), double(i)});
  write_file(sets_file, *sets::write_sets_json(library));
  ASSERT_TRUE(call(manager, "delete_set", {{"id", "x"}}).ok);
  stored = sets::load_sets_or_default(sets_file);
  ASSERT_EQ(stored.deleted.size(), 100u);
  EXPECT_EQ(stored.deleted.front().id, "t1");
  EXPECT_EQ(stored.deleted.back().id, "x");
}

TEST_F(SetCommands, TheLimitOfTwelve) {
  for (int i = 0; i < 12; ++i) save(fmt::format("Set {}", i));
  const std::string id = last_id();
  std::string code = sets::encode_set_code("Code", std::vector<std::string>{"a"});
  // The three commands that add a set. Name, id and code are all valid, so the limit is the only
  // reason left to refuse.
  for (auto answer : {call(manager, "save_set", {{"name", "More"}, {"components", {"a"}}}),
                      call(manager, "duplicate_set", {{"id", id}, {"name", "More"}}),
                      call(manager, "import_set", {{"code", code}, {"name", nullptr}})}) {
    expect_error(answer, "set_limit", "at most 12 sets");
  }
  // A full library still takes changes that do not make it grow.
  EXPECT_TRUE(call(manager, "rename_set", {{"id", id}, {"name", "Renamed"}}).ok);
  EXPECT_TRUE(call(manager, "delete_set", {{"id", id}}).ok);
}

TEST_F(SetCommands, ImportAndExportCodes) {
  save("Main", {"crosshair", "minimap"});
  auto code = call(manager, "export_set", {{"id", last_id()}});
  ASSERT_TRUE(code.ok);
  ASSERT_TRUE(code.value.get<std::string>().starts_with("DS1."));

  // The code's name unless a name is given; a blank one or null counts as none.
  for (Json name : {Json(nullptr), Json("  ")}) {
    // Blanks and a line break around the code, as pasted text may have, are ignored. The library
    // already holds Main with these components, so no set is added and the last one in the answer
    // is the saved set itself.
    auto imported = call(manager, "import_set", {{"code", "  " + code.value.get<std::string>() + "\n"}, {"name", name}});
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_EQ(imported.value["sets"].back()["name"], "Main");
    EXPECT_EQ(imported.value["sets"].back()["components"], Json::parse(R"(["crosshair","minimap"])"));
  }
  // Another name makes this a new set at the end of the list, and the name is trimmed as in a
  // save.
  auto named = call(manager, "import_set", {{"code", code.value}, {"name", "  Mine  "}});
  ASSERT_TRUE(named.ok);
  EXPECT_EQ(named.value["sets"].back()["name"], "Mine");
  // An absent name counts as null.
  EXPECT_TRUE(call(manager, "import_set", {{"code", code.value}}).ok);

  // A code with a blank name needs a name argument.
  std::string nameless = sets::encode_set_code(" ", std::vector<std::string>{"a"});
  expect_error(call(manager, "import_set", {{"code", nameless}, {"name", nullptr}}), "set_name", "empty set name");
  EXPECT_TRUE(call(manager, "import_set", {{"code", nameless}, {"name", "Given"}}).ok);

  expect_error(call(manager, "export_set", {{"id", "nobody"}}), "set_missing", "no set nobody");
}

TEST_F(SetCommands, BadCodeLeavesADamagedFileAlone) {
  write_file(sets_file, "damaged");
  // The code is checked before the library is changed. In the other order the damaged file would
  // be moved aside for an import that then does nothing.
  expect_error(call(manager, "import_set", {{"code", "DS1.AAAA"}, {"name", nullptr}}), "set_code",
               "not a Durnevaro component set");
  EXPECT_EQ(read_file(sets_file), "damaged");
  // Listing sees the empty library and sets nothing aside; the next change does.
  EXPECT_EQ(call(manager, "list_sets").value, Json::parse(R"({"max":12,"sets":[]})"));
  EXPECT_TRUE(fs::exists(sets_file));
  // The change starts from the empty library, hence one set, and the unreadable bytes are kept
  // under the added suffix instead of being overwritten.
  Json list = save("New");
  EXPECT_EQ(list["sets"].size(), 1u);
  EXPECT_EQ(read_file(sets_file.string() + ".damaged"), "damaged");
}

TEST_F(SetCommands, FileExportsAndImport) {
  save("Main", {"a_b", "c"});
  const std::string id = last_id();
  // The path has no extension, so the export adds .dvset. The test does not make the folder out
  // itself.
  const fs::path out = fixture->dir / "out" / "main";
  auto exported = call(manager, "export_set_file", {{"id", id}, {"path", out.native()}});
  ASSERT_TRUE(exported.ok) << exported.value;
  EXPECT_TRUE(exported.value.is_null());
  // Compared byte for byte, line break at the end included. The file carries neither id nor times,
  // so an import can recognize the set only by its name and components.
  EXPECT_EQ(read_file(out.native() + ".dvset"),
            "{\n  \"format\": \"durnevaro-component-set\",\n  \"version\": 1,\n  \"name\": \"Main\",\n"
            "  \"components\": [\n    \"a_b\",\n    \"c\"\n  ]\n}\n");

  // The same set again is there already; under another name it is a set of its own.
  auto again = call(manager, "import_set_file", {{"path", out.native() + ".dvset"}});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["sets"].size(), 1u);
  // The library now has the same components under the name Renamed, so Main from the file matches
  // nothing and becomes the second set.
  ASSERT_TRUE(call(manager, "rename_set", {{"id", id}, {"name", "Renamed"}}).ok);
  auto imported = call(manager, "import_set_file", {{"path", out.native() + ".dvset"}});
  ASSERT_TRUE(imported.ok) << imported.value;
  ASSERT_EQ(imported.value["sets"].size(), 2u);
  EXPECT_EQ(imported.value["sets"][1]["name"], "Main");

  // An extension in capitals counts as .json, and no second one is added.
  const fs::path all = fixture->dir / "out" / "all.JSON";
  ASSERT_TRUE(call(manager, "export_sets_library", {{"path", all.native()}}).ok);
  // A library export is the text of sets.json with a line break added, so the tombstones go along.
  EXPECT_EQ(read_file(all), read_file(sets_file) + "\n");
  // Our own export merges back without changes.
  auto merged = call(manager, "import_set_file", {{"path", all.native()}});
  ASSERT_TRUE(merged.ok);
  EXPECT_EQ(merged.value, imported.value);

  expect_error(call(manager, "export_set_file", {{"id", "nobody"}, {"path", out.native()}}), "set_missing",
               "no set nobody");
  // A non-empty folder where the file must go makes the write fail.
  write_file(fixture->dir / "blocked.dvset" / "x", "");
  auto blocked = call(manager, "export_set_file", {{"id", id}, {"path", (fixture->dir / "blocked").native()}});
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value["code"], "io");
  // The message quotes the path the way a JSON string is written and names the file with its added
  // extension, not the path that was asked for.
  EXPECT_EQ(blocked.value["message"],
            Json(fmt::format("Is a directory at path {}", Json((fixture->dir / "blocked.dvset").string()).dump())));
}

TEST_F(SetCommands, ExportsRefusePathsWithNulOrRelative) {
  save("Main");
  const std::string id = last_id();
  // The working folder is where a relative path would land.
  const fs::path before = fs::current_path();
  // An empty folder of the test's own becomes the working folder, so that a stray relative write
  // would show up in its listing.
  fs::create_directories(fixture->dir / "cwd");
  fs::current_path(fixture->dir / "cwd");
  // The length 7 covers the NUL and the six characters after it; without it the string would end
  // at the NUL. A system call given this path would stop there too and write to "a", which is why
  // that name is checked at the end.
  const std::string with_nul = (fixture->dir / "a").native() + std::string("\0b.json", 7);
  for (const std::string& path : {with_nul, std::string("all.json"), std::string("./out/all"), std::string()}) {
    for (auto answer : {call(manager, "export_sets_library", {{"path", path}}),
                        call(manager, "export_set_file", {{"id", id}, {"path", path}})}) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value["code"], "invalid_path") << answer.value;
      // The path is repeated as it came, NUL included and without an extension, so the empty path
      // gives a message that ends in a blank.
      EXPECT_EQ(answer.value["message"], "refusing to write to " + path) << answer.value;
    }
  }
  // The working folder belongs to the whole process, so it must be put back for the tests that
  // follow. The loop uses EXPECT, which does not leave the test before this line.
  fs::current_path(before);
  EXPECT_EQ(test::entry_names(fixture->dir / "cwd"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fixture->dir / "a"));
  EXPECT_FALSE(fs::exists(fixture->dir / "a.dvset"));
}

TEST_F(SetCommands, ASetImportedAgainIsThereAlready) {
  save("Main", {"a", "b"});
  // The components stand in the other order than in the saved set: order does not count when two
  // sets are compared.
  const std::string same = sets::encode_set_code("Main", std::vector<std::string>{"b", "a"});
  const fs::path file = fixture->dir / "main.dvset";
  // A set file may hold a code in place of the JSON form.
  write_file(file, same);
  for (auto answer : {call(manager, "import_set", {{"code", same}, {"name", nullptr}}),
                      call(manager, "import_set", {{"code", same}, {"name", " Main "}}),
                      call(manager, "import_set_file", {{"path", file.native()}})}) {
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["sets"].size(), 1u) << answer.value;
  }
  // Another name or other components make another set.
  EXPECT_EQ(call(manager, "import_set", {{"code", same}, {"name", "Evening"}}).value["sets"].size(), 2u);
  const std::string fewer = sets::encode_set_code("Main", std::vector<std::string>{"a"});
  EXPECT_EQ(call(manager, "import_set", {{"code", fewer}, {"name", nullptr}}).value["sets"].size(), 3u);

  // A full library answers a set it has, and still refuses a new one.
  for (int i = 3; i < 12; ++i) save(fmt::format("S{}", i));
  // The search for an equal set comes before the limit is checked; the other way round this would
  // be refused.
  EXPECT_TRUE(call(manager, "import_set", {{"code", same}, {"name", nullptr}}).ok);
  expect_error(call(manager, "import_set", {{"code", same}, {"name", "Thirteenth"}}), "set_limit", "at most 12 sets");
}

TEST_F(SetCommands, PreviewSetFileAnswersWhatTheImportMakesAndWritesNothing) {
  std::vector<std::string> saved;
  for (int i = 0; i < 12; ++i) {
    save(fmt::format("Mine {}", i));
    // Read after each save, so saved[i] is the id of "Mine i".
    saved.push_back(last_id());
  }
  // Three sets changed later than any of ours, made before them.
  Json incoming = Json::array();
  for (int i = 1; i <= 3; ++i) {
    incoming.push_back({{"id", fmt::format("in{}", i)}, {"name", fmt::format("In {}", i)}, {"components", {"a"}},
                        {"created", double(i)}, {"updated", 4e9 + i}});
  }
  const fs::path library = fixture->dir / "other.json";
  // The file has neither tombstones nor a sync time; a library is accepted without them.
  write_file(library, Json({{"version", 1}, {"sets", incoming}}).dump());
  const std::string before = read_file(sets_file);

  auto preview = call(manager, "preview_set_file", {{"path", library.native()}});
  ASSERT_TRUE(preview.ok) << preview.value;
  EXPECT_EQ(preview.value["max"], 12);
  EXPECT_EQ(preview.value["incoming"], incoming);
  std::vector<std::string> ids;
  for (const Json& set : preview.value["sets"]) ids.push_back(set["id"]);
  // Twelve sets of ours and three incoming make fifteen, three over the limit. The sets dropped
  // are Mine 0 to Mine 2, the first ones saved, since the incoming ones count as changed later.
  // Those stand in front because they were made at 1 to 3, long before ours.
  std::vector<std::string> expected = {"in1", "in2", "in3"};
  expected.insert(expected.end(), saved.begin() + 3, saved.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(read_file(sets_file), before);

  auto merged = call(manager, "import_set_file", {{"path", library.native()}});
  ASSERT_TRUE(merged.ok) << merged.value;
  // The import must give the same sets in the same order as the preview, ids included.
  EXPECT_EQ(merged.value["sets"], preview.value["sets"]);
  // The import did write, so the previews that follow are measured against this newer state.
  const std::string after = read_file(sets_file);

  // One set: no incoming list; a set that is there changes nothing, a new one finds the library full.
  const fs::path one = fixture->dir / "one.dvset";
  // Same name and components as in1 from the merged library, so this set is already there although
  // the code carries another origin.
  write_file(one, sets::encode_set_code("In 1", std::vector<std::string>{"a"}));
  auto there = call(manager, "preview_set_file", {{"path", one.native()}});
  ASSERT_TRUE(there.ok) << there.value;
  EXPECT_TRUE(there.value["incoming"].is_null());
  EXPECT_EQ(there.value["sets"], merged.value["sets"]);
  write_file(one, sets::encode_set_code("New", std::vector<std::string>{"a"}));
  expect_error(call(manager, "preview_set_file", {{"path", one.native()}}), "set_limit", "at most 12 sets");
  write_file(one, "no set");
  expect_error(call(manager, "preview_set_file", {{"path", one.native()}}), "set_code",
               "not a Durnevaro component set");
  // Neither the preview that succeeded nor the two refused ones touched the file.
  EXPECT_EQ(read_file(sets_file), after);
}

// The preview starts where the import starts: a damaged sets.json reads as the empty
// library, one that cannot be read refuses both with the same error.
TEST_F(SetCommands, PreviewSetFileMeetsTheLibraryAsTheImportDoes) {
  const fs::path one = fixture->dir / "one.dvset";
  write_file(one, sets::encode_set_code("New", std::vector<std::string>{"a"}));
  write_file(sets_file, "damaged");
  auto preview = call(manager, "preview_set_file", {{"path", one.native()}});
  ASSERT_TRUE(preview.ok) << preview.value;
  // Only the new set is listed, so the preview started from an empty library, and the damaged file
  // is still in its place.
  EXPECT_EQ(preview.value["sets"].size(), 1u);
  EXPECT_EQ(read_file(sets_file), "damaged");

  fs::remove(sets_file);
  // A folder under the name of the file cannot be read as one. This is neither a missing nor a
  // damaged library, so starting from an empty one would be wrong.
  fs::create_directories(sets_file);
  auto refused = call(manager, "preview_set_file", {{"path", one.native()}});
  auto imported = call(manager, "import_set_file", {{"path", one.native()}});
  EXPECT_FALSE(imported.ok);
  EXPECT_EQ(imported.value["code"], "io");
  EXPECT_EQ(refused.value, imported.value);
  EXPECT_FALSE(refused.ok);
}

TEST_F(SetCommands, LibraryExportWithoutSetsJson) {
  const fs::path all = fixture->dir / "all";
  ASSERT_TRUE(call(manager, "export_sets_library", {{"path", all.native()}}).ok);
  // Without a file the empty library is written out in full, and the export does not create
  // sets.json as a side effect.
  EXPECT_EQ(read_file(all.native() + ".json"),
            "{\n  \"version\": 1,\n  \"sets\": [],\n  \"deleted\": [],\n  \"syncedAt\": null\n}\n");
  EXPECT_FALSE(fs::exists(sets_file));
}

TEST_F(SetCommands, ChangesWaitForTheOperationLock) {
  auto held = lock_operation(manager);
  ASSERT_TRUE(held);
  const fs::path file = fixture->dir / "in.dvset";
  write_file(file, sets::encode_set_code("X", std::vector<std::string>{"a"}));
  // The ids do not exist and "DS1." holds no set, yet each answer is busy: the lock comes before
  // those checks.
  for (auto answer : {call(manager, "save_set", {{"name", "X"}, {"components", {"a"}}}),
                      call(manager, "rename_set", {{"id", "x"}, {"name", "X"}}),
                      call(manager, "duplicate_set", {{"id", "x"}, {"name", "X"}}),
                      call(manager, "delete_set", {{"id", "x"}}),
                      call(manager, "import_set", {{"code", "DS1."}, {"name", nullptr}}),
                      call(manager, "import_set_file", {{"path", file.native()}})}) {
    expect_error(answer, "busy", "another operation is running");
  }
  // Reading commands take no lock.
  EXPECT_TRUE(call(manager, "list_sets").ok);
  EXPECT_TRUE(call(manager, "export_sets_library", {{"path", (fixture->dir / "all.json").native()}}).ok);
  EXPECT_FALSE(fs::exists(sets_file));
}

// The folder lock stands for a change of another process on the same roaming root.
TEST_F(SetCommands, ChangesWaitForAnotherProcessOnTheFolder) {
  save("Kept");
  // Unlike the test above, this one uses an id that exists and a code that is valid, so only the
  // folder lock can stand in the way.
  const std::string id = last_id();
  const std::string before = read_file(sets_file);
  const fs::path file = fixture->dir / "in.dvset";
  const std::string code = sets::encode_set_code("X", std::vector<std::string>{"a"});
  write_file(file, code);
  {
    // The guard holds the lock until the end of this block. Both conditions count, because a guard
    // can also come back holding nothing.
    auto other = sets::lock_sets_folder(sets_file, 0ms);
    ASSERT_TRUE(other && other->held());
    for (auto answer : {call(manager, "save_set", {{"name", "X"}, {"components", {"a"}}}),
                        call(manager, "rename_set", {{"id", id}, {"name", "X"}}),
                        call(manager, "duplicate_set", {{"id", id}, {"name", "X"}}),
                        call(manager, "delete_set", {{"id", id}}),
                        call(manager, "import_set", {{"code", code}, {"name", nullptr}}),
                        call(manager, "import_set_file", {{"path", file.native()}})}) {
      expect_error(answer, "busy", "another operation is running");
    }
    EXPECT_EQ(read_file(sets_file), before);
    EXPECT_TRUE(call(manager, "list_sets").ok);
  }
  // With the lock released, changes work again. Kept and After make two, so none of the refused
  // commands left anything behind.
  EXPECT_EQ(save("After")["sets"].size(), 2u);
  EXPECT_TRUE(call(manager, "import_set_file", {{"path", file.native()}}).ok);

  // A folder that cannot be made gives a guard holding nothing; the write reports the fault.
  write_file(fixture->dir / "plain", "");
  auto unlockable = sets::lock_sets_folder(fixture->dir / "plain" / "sets.json", 0ms);
  ASSERT_TRUE(unlockable);
  EXPECT_FALSE(unlockable->held());
}

}  // namespace
}  // namespace velkaro

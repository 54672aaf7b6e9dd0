/*
 * Checks the settings file from both ends: what a load accepts, and what a save writes and keeps.
 * A load gives settings in any case, falling back to the defaults as a whole when the document is
 * not acceptable. A save reports failure instead, and moves aside what stands in its place if that
 * could not be read as settings. The tests meet at settings_path(), which names the same file for
 * the helper that plants text, for the load and for the save.
 */
#include <gtest/gtest.h>

#include "fsx/fsx.h"
#include "state/settings.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Plants the text where load_settings looks for it, replacing what an earlier call left, so one
// folder serves many cases.
ManagerSettings load_text(const TempDir& dir, std::string_view text) {
  write_file(settings_path(dir.path()), text);
  return load_settings(dir.path());
}

TEST(SettingsFile, ReadingRules) {
  const ManagerSettings defaults;
  struct Case {
    std::string name;
    std::string text;
    // True when the load must equal the defaults. Since autostart is true by default, a text with
    // false in it tells a document that was read from one that was dropped. One bad field drops
    // the whole document: 15.0 for the minutes is not rounded or skipped. 4294967296 is one more
    // than a 32-bit unsigned number can hold.
    bool is_default;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"autostart\": false}", true},
      {"trailing comma", "{\"autostart\": false,}", true},
      {"repeated key", "{\"autostart\": false, \"autostart\": false}", true},
      {"null for a boolean", "{\"autostart\": null}", true},
      {"nine elements", "[false,true,true,true,30,\"auto\",null,[],1]", true},
      {"text after the value", "{\"autostart\": false} x", true},
      {"empty file", "", true},
      {"a string", "\"x\"", true},
      {"fraction for minutes", "{\"checkIntervalMinutes\": 15.0}", true},
      {"negative minutes", "{\"checkIntervalMinutes\": -15}", true},
      {"minutes above u32", "{\"checkIntervalMinutes\": 4294967296}", true},
      {"unknown language", "{\"language\": \"de\"}", true},
      {"language object with true", "{\"language\": {\"en\": true}}", true},
      {"language object with two members", "{\"language\": {\"en\": null, \"ru\": null}}", true},
      {"null manual clients", "{\"manualClients\": null}", true},
      {"leading white space", " \r\n\t{\"autostart\": false}", false},
      {"unknown keys skipped", "{\"x\": {\"deep\": [1]}, \"autostart\": false}", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(load_text(dir, c.text) == defaults, c.is_default) << c.name;
  }
}

TEST(SettingsFile, FilesThatCannotBeReadWholeGiveTheDefaultsAtOnce) {
  TempDir dir;
  std::filesystem::path file = settings_path(dir.path());
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(file, kind);
    EXPECT_TRUE(load_settings(dir.path()) == ManagerSettings{}) << test::hostile_name(kind);
  }
  // A link to a regular file still reads; a valid document padded past the limit does not.
  std::string document = "{\"language\": \"en\"}";
  write_file(dir / "real.json", document);
  // The name has to be free first, because create_symlink fails on an existing entry.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir / "real.json", file);
  EXPECT_EQ(load_settings(dir.path()).language, Language::En);
  // The document is 18 bytes long, so limit - 18 spaces make a file of exactly the limit, which
  // still reads. The next write adds one more space. Trailing white space is valid JSON, so size
  // alone decides between the two.
  write_file(dir / "real.json", document + std::string(fsx::kRecordReadLimit - document.size(), ' '));
  EXPECT_EQ(load_settings(dir.path()).language, Language::En);
  write_file(dir / "real.json", document + std::string(fsx::kRecordReadLimit - document.size() + 1, ' '));
  EXPECT_TRUE(load_settings(dir.path()) == ManagerSettings{});
}

TEST(SettingsFile, AcceptedFormsAndNormalization) {
  TempDir dir;
  EXPECT_EQ(load_text(dir, "{\"checkIntervalMinutes\": 720}").check_interval_minutes, 720u);
  // 45 is a valid number but not kept as an interval: it becomes 30, while 720 above and 180 below
  // stay. Unlike a wrong type, this does not drop the rest of the document.
  EXPECT_EQ(load_text(dir, "{\"checkIntervalMinutes\": 45}").check_interval_minutes, 30u);

  // In the array form the values stand for the fields by position. A short array is accepted, and
  // the fields it does not reach keep their defaults.
  auto array = load_text(dir, "[false]");
  EXPECT_FALSE(array.autostart);
  EXPECT_TRUE(array.notifications);

  // The language may also be given as an object with the name as its one key and null as its
  // value. The reading rules above refuse true there, and a second key.
  EXPECT_EQ(load_text(dir, "{\"language\": {\"en\": null}}").language, Language::En);

  // Eight values fill all the fields. Of the four manual clients, "/g/b/" equals its left
  // neighbour and goes, which leaves three; the last "/g/b" has "/g/c" before it and stays.
  auto full = load_text(dir, R"([true, true, false, false, 180, "ru", "/games/a", ["/g/b", "/g/b/", "/g/c", "/g/b"]])");
  EXPECT_TRUE(full.autostart_asked);
  EXPECT_FALSE(full.notifications);
  EXPECT_FALSE(full.auto_migrate);
  EXPECT_EQ(full.check_interval_minutes, 180u);
  EXPECT_EQ(full.language, Language::Ru);
  EXPECT_EQ(full.selected_client, std::filesystem::path("/games/a"));
  // Equal neighbours collapse; equal entries apart both stay.
  ASSERT_EQ(full.manual_clients.size(), 3u);
  EXPECT_EQ(full.manual_clients[0], "/g/b");
  EXPECT_EQ(full.manual_clients[1], "/g/c");
  EXPECT_EQ(full.manual_clients[2], "/g/b");
}

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto s = load_settings(dir.path());
  EXPECT_EQ(s, ManagerSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir / "manager"));
}

TEST(SettingsFile, LayoutIsExact) {
  TempDir dir;
  ManagerSettings s;
  s.selected_client = "/games/Мир \\танков";
  s.manual_clients = {"/a", "/b"};
  ASSERT_TRUE(save_settings(settings_path(dir.path()), s));
  EXPECT_EQ(read_file(settings_path(dir.path())),
            "{\n"
            "  \"autostart\": true,\n"
            "  \"autostartAsked\": false,\n"
            "  \"notifications\": true,\n"
            "  \"autoMigrate\": true,\n"
            "  \"checkIntervalMinutes\": 30,\n"
            "  \"language\": \"auto\",\n"
            "  \"selectedClient\": \"/games/Мир \\\\танков\",\n"
            "  \"manualClients\": [\n"
            "    \"/a\",\n"
            "    \"/b\"\n"
            "  ]\n"
            "}");
  ManagerSettings empty;
  ASSERT_TRUE(save_settings(settings_path(dir.path()), empty));
  EXPECT_NE(read_file(settings_path(dir.path())).find("\"manualClients\": []\n}"), std::string::npos);
}

TEST(SettingsFile, UnknownKeysDoNotSurviveASave) {
  TempDir dir;
  auto s = load_text(dir, "{\"extra\": 1, \"notifications\": false}");
  ASSERT_TRUE(save_settings(settings_path(dir.path()), s));
  auto again = parse_json_strict(read_file(settings_path(dir.path())));
  ASSERT_TRUE(again);
  // Eight is the full set of fields: a save writes them all, even though the loaded text named one
  // of them.
  EXPECT_EQ(again->size(), 8u);
  EXPECT_FALSE(again->contains("extra"));
}

// Each damaged file that the loads read as the defaults is kept whole by the save that
// replaces it, under the first free name: earlier kept ones stay as they are.
TEST(SettingsFile, ASaveKeepsEachDamagedFileAside) {
  TempDir dir;
  const std::filesystem::path path = settings_path(dir.path());
  const std::string kept = path.native() + ".damaged";
  ManagerSettings s;
  s.manual_clients = {"/games/Tanki"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated", R"({"autostart": true, "manualClients": ["/ga)"},
      {"garbage", "\x01\x02 not json"},
      {"of another shape", R"({"checkIntervalMinutes": "often"})"},
  };
  // Each turn damages the file again and saves over it. The first copy takes ".damaged", the next
  // ones "-1" and "-2", so the oversized file below gets "-3".
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    write_file(path, cases[i].second);
    ASSERT_TRUE(save_settings(path, s));
    EXPECT_EQ(read_file(i == 0 ? kept : kept + "-" + std::to_string(i)), cases[i].second);
    EXPECT_EQ(load_settings(dir.path()), s);
  }
  // Too large to read: kept too, as it is.
  test::write_sparse_file(path, fsx::kRecordReadLimit + 1);
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(std::filesystem::file_size(kept + "-3"), fsx::kRecordReadLimit + 1);
  // The first copy is read again at the end, because a later save that reused its name would have
  // replaced it.
  EXPECT_EQ(read_file(kept), cases[0].second);
  // A readable file is only replaced.
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_FALSE(std::filesystem::exists(kept + "-4"));
}

// Something that is no file where the settings go (a folder, a link to one) reads as the
// defaults and is kept aside whole by the next save, which then works.
TEST(SettingsFile, AFolderInTheFilesPlaceIsKeptAside) {
  TempDir dir;
  const std::filesystem::path path = settings_path(dir.path());
  ManagerSettings s;
  s.manual_clients = {"/games/Tanki"};
  // Writing a file below path turns path itself into a folder, which the save has to move before
  // it can put a file there.
  write_file(path / "mine.txt", "mine");
  EXPECT_EQ(load_settings(dir.path()), ManagerSettings{});
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(read_file(path.native() + ".damaged/mine.txt"), "mine");
  EXPECT_EQ(load_settings(dir.path()), s);

  // The saved file makes way for a link to a folder. ".damaged" is taken by now, so the link goes
  // to "-1". It is moved as a link, not followed: the folder it leads to stays empty.
  std::filesystem::remove(path);
  std::filesystem::create_directory(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", path);
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_TRUE(std::filesystem::is_symlink(path.native() + ".damaged-1"));
  EXPECT_EQ(load_settings(dir.path()), s);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
}

TEST(SettingsFile, PathThatIsNotUnicodeFailsAsJsonAndKeepsTheOldFile) {
  TempDir dir;
  write_file(settings_path(dir.path()), "old");
  ManagerSettings s;
  // The byte 0xFF occurs in no valid UTF-8 text, so the path cannot become a JSON string. The save
  // fails before it touches the file, and even "old", which is no valid JSON, is still in its
  // place and not moved aside.
  s.selected_client = std::filesystem::path(std::string("/games/\xFF"));
  auto saved = save_settings(settings_path(dir.path()), s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(error_code(saved.error()), ErrorCode::Json);
  EXPECT_EQ(read_file(settings_path(dir.path())), "old");
}

TEST(SettingsPaths, ComponentEquality) {
  // Paths are compared as text, part by part, without asking the disk. Doubled and trailing
  // slashes and an inner "." do not count. Letter case, a leading "./" and ".." do: "/a/../b" is
  // not reduced to "/b".
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"/a/b", "/a//b", true},  {"/a/b/", "/a/b", true}, {"/a/./b", "/a/b", true},
               {"/a/B", "/a/b", false},  {"a/b", "/a/b", false}, {"./a", "a", false},
               {"/a/../b", "/b", false}};
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(SettingsJson, ReaderMessagesNameTheProblem) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct ManagerSettings"},
      {R"({"autostart": null})", "invalid type: null, expected a boolean"},
      {R"({"checkIntervalMinutes": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"language": "de"})", "unknown variant `de`, expected one of `auto`, `ru`, `en`"},
      {"[1,2,3,4,5,6,7,8,9]", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The reader gets JSON that is already parsed, so these messages are about shape and values,
    // not syntax. The nine numbers would also be wrong as booleans, but the length is what gets
    // reported.
    auto read = settings_from_json(Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.message);
  }
}

}  // namespace
}  // namespace velkaro

/*
 * Tests how settings are saved as a profile and how a stored profile is merged back into
 * config.json and components.json. The two merge functions are checked on their own first, then
 * the whole path on real files: the client's folder, its roaming copy and the store in
 * profiles.json. Activation checks everything before it writes, so the failing cases compare file
 * contents before and after and expect no change. The last test covers a damaged activation record
 * in the roaming folder.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "profiles/private_keys.h"
#include "profiles/profile_settings.h"
#include "support/temp_dir.h"

namespace velkaro::profiles {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

struct ProfileSettings : ::testing::Test {
  // Declared first, because the paths below are built from it.
  test::TempDir dir;
  ProfileFiles files = profile_files_for(dir / "Tanki", dir / "roaming");
  fs::path config = files.folder / "config.json";
  fs::path components = files.folder / "components.json";
  fs::path store_file = files.folder / "profiles.json";

  // Only the roaming folder is made. The client's own folder stays missing until a test writes
  // into it, which the test of saving without settings files relies on.
  void SetUp() override { fs::create_directories(files.copy_folder); }

  // Outside a manager the activation keeps no record.
  Result<ProfileStore> apply(std::string_view id) {
    recovery::WorkRecord none;
    return apply_profile(files, id, none);
  }

  // A store holding one profile with these settings; its id.
  std::string stored_profile(const char* config_json, const char* components_json, bool active = false) {
    ProfileStore store = load_profile_store(files).value();
    auto added = add_profile(store, "p", {Json::parse(config_json), Json::parse(components_json)}, active);
    EXPECT_TRUE(added);
    EXPECT_TRUE(save_profile_store(files, store));
    return added->id;
  }
};

TEST(PrivateConfigKeys, WhichKeysArePrivate) {
  // "send_" is a prefix, so the bare prefix and any key that begins with it are private; the
  // others are whole names.
  for (const char* key : {"server_url", "bind_code", "settings_action", "settings_target", "settings_anonymous_stats",
                          "share_settings", "upload_replays", "publish_replays", "send_", "send_stats",
                          "settings_include_logs"}) {
    EXPECT_TRUE(is_private_config_key(key)) << key;
  }
  // The match is exact: case, a trailing space, a shortened name or a prefix in the middle of the
  // key all make it an ordinary key.
  for (const char* key : {"Server_url", "server_url ", "bind", "sendstats", "settings_include", "settings_other",
                          "x_send_", ""}) {
    EXPECT_FALSE(is_private_config_key(key)) << key;
  }
}

TEST(MergeConfig, TypesDecideAndPrivateKeysStay) {
  struct Case {
    const char* current;
    const char* profile;
    const char* merged;
  };
  // A value is taken only if the current one has the same type, and all numbers count as one type:
  // 2.5 gives way to 5, but "s" and null stay. Objects are replaced whole, so "b" is lost from
  // {"a":1,"b":2}. Missing keys are added unless they are private, as send_x is.
  const Case cases[] = {
      {R"({"k":"s"})", R"({"k":5})", R"({"k":"s"})"},
      {R"({"k":2.5})", R"({"k":5})", R"({"k":5})"},
      {R"({"k":-1})", R"({"k":1e3})", R"({"k":1000.0})"},
      {R"({})", R"({"k":5})", R"({"k":5})"},
      {R"({"k":null})", R"({"k":5})", R"({"k":null})"},
      {R"({"k":{"a":1,"b":2}})", R"({"k":{"a":3}})", R"({"k":{"a":3}})"},
      {R"({"k":[1]})", R"({"k":{"a":3}})", R"({"k":[1]})"},
      {R"({"k":true,"other":1})", R"({"k":false})", R"({"k":false,"other":1})"},
      {R"({"bind_code":"mine","server_url":"mine"})", R"({"bind_code":"theirs","send_x":1,"server_url":"x"})",
       R"({"bind_code":"mine","server_url":"mine"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_config(Json::parse(c.current), Json::parse(c.profile)), Json::parse(c.merged)) << c.current;
  }
}

TEST(MergeComponents, ObjectsAreMergedOneLevelDeep) {
  struct Case {
    const char* current;
    const char* profile;
    const char* merged;
  };
  // Inside a component the profile's keys win whatever their type, so "s" becomes 2, and deeper
  // objects are replaced whole. A component that is no object in the profile is ignored, even when
  // the current settings lack it, as "d" shows; an object does replace a current value such as
  // true.
  const Case cases[] = {
      {R"({"c":{"k":1,"j":"x"}})", R"({"c":{"k":2}})", R"({"c":{"k":2,"j":"x"}})"},
      {R"({"c":{"k":{"a":1,"b":1}}})", R"({"c":{"k":{"a":2}}})", R"({"c":{"k":{"a":2}}})"},
      {R"({"c":{"k":"s"}})", R"({"c":{"k":2}})", R"({"c":{"k":2}})"},
      {R"({"c":true})", R"({"c":{"k":2}})", R"({"c":{"k":2}})"},
      {R"({"c":{"k":1}})", R"({"c":false,"d":[1]})", R"({"c":{"k":1}})"},
      {R"({"other":{}})", R"({"c":{}})", R"({"c":{},"other":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_components(Json::parse(c.current), Json::parse(c.profile)), Json::parse(c.merged)) << c.current;
  }
}

TEST_F(ProfileSettings, SavingLeavesThePrivateKeysOut) {
  write_file(config, R"({"server_url":"https://s","send_replays":true,"settings_include_logs":1,"zoom":3})");
  write_file(components, R"({"crosshair":{"size":2},"odd":[1]})");
  ASSERT_TRUE(save_current_settings(files, "  Main "));
  ProfileStore store = load_profile_store(files).value();
  ASSERT_EQ(store.profiles.size(), 1u);
  // The spaces around the name are cut off.
  EXPECT_EQ(store.profiles[0].name, "Main");
  EXPECT_EQ(store.profiles[0].data.config, Json::parse(R"({"zoom":3})"));
  // A component that is no object is still saved as it stands; only a merge ignores it.
  EXPECT_EQ(store.profiles[0].data.components, Json::parse(R"({"crosshair":{"size":2},"odd":[1]})"));
  // The profile just saved becomes the active one.
  EXPECT_EQ(store.active, store.profiles[0].id);
}

TEST_F(ProfileSettings, SavingWithoutSettingsFilesMakesTheFolders) {
  // A config that is no object counts as empty, as a missing one does.
  write_file(files.copy_folder / "config.json", "[1,2]");
  ASSERT_FALSE(fs::exists(files.folder));
  ASSERT_TRUE(save_current_settings(files, "Empty"));
  ASSERT_TRUE(fs::is_regular_file(store_file));
  ProfileStore store = load_profile_store(files).value();
  ASSERT_EQ(store.profiles.size(), 1u);
  EXPECT_EQ(store.profiles[0].data, ProfileData{});
  EXPECT_EQ(store.active, store.profiles[0].id);
}

TEST_F(ProfileSettings, SavingAThirteenthChangesNothing) {
  // Twelve is the limit, and equal names are allowed: each save adds a profile of its own.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(save_current_settings(files, "p"));
  write_file(config, R"({"zoom":1})");
  std::string before = read_file(store_file);
  // The blank name gets the same answer as the good one, so the limit is checked before the name.
  for (const char* name : {"thirteenth", " "}) {
    auto saved = save_current_settings(files, name);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().coded_code(), ErrorCode::ProfileLimit);
  }
  EXPECT_EQ(read_file(store_file), before);
  EXPECT_EQ(read_file(config), R"({"zoom":1})");
}

TEST_F(ProfileSettings, ApplyingMergesAndRewritesBothFilesSorted) {
  write_file(config, R"({"zoom": 2.5, "bind_code": "mine", "label": "old", "z": 1})");
  write_file(components, R"({"crosshair": {"k": 1, "j": true}, "minimap": true, "sound": {"v": 1}})");
  // One key for each rule: zoom is a number in both and changes, label has another type and stays,
  // bind_code is private, new is added, and z is unknown to the profile and left alone.
  std::string id = stored_profile(R"({"zoom":5,"label":7,"bind_code":"theirs","new":[1]})",
                                  R"({"crosshair":{"k":2},"minimap":{"size":3},"sound":false})");
  ASSERT_TRUE(apply(id));
  // Written with sorted keys and two spaces of indent, with no line break at the end.
  EXPECT_EQ(read_file(config),
            "{\n  \"bind_code\": \"mine\",\n  \"label\": \"old\",\n  \"new\": [\n    1\n  ],\n  \"z\": 1,\n"
            "  \"zoom\": 5\n}");
  EXPECT_EQ(read_file(components),
            "{\n  \"crosshair\": {\n    \"j\": true,\n    \"k\": 2\n  },\n  \"minimap\": {\n    \"size\": 3\n  },\n"
            "  \"sound\": {\n    \"v\": 1\n  }\n}");
  // Both places must hold the same bytes, or the roaming copy could later bring the old settings
  // back.
  EXPECT_EQ(read_file(files.copy_folder / "config.json"), read_file(config));
  EXPECT_EQ(read_file(files.copy_folder / "components.json"), read_file(components));
  ProfileStore store = load_profile_store(files).value();
  EXPECT_EQ(store.active, id);
  // The profile itself is not changed.
  EXPECT_EQ(store.profiles[0].data.config, Json::parse(R"({"zoom":5,"label":7,"bind_code":"theirs","new":[1]})"));
}

TEST_F(ProfileSettings, ASettingsFileThatIsNoJsonStopsActivationBeforeAnyWrite) {
  std::string id = stored_profile(R"({"zoom":5})", R"({"c":{"k":1}})");
  const std::string good_config = R"({"zoom":1})", good_components = R"({"c":{}})";
  struct Case {
    fs::path broken;
    std::string bytes;
  };
  // The cases are a cut object, a byte-order mark followed by a broken UTF-8 byte, two values in
  // one file, and arrays nested 130 deep.
  const Case cases[] = {
      {config, "{\"zoom\": 1,"},
      {config, "\xEF\xBB\xBF{\"zoom\":\xC3}"},
      {components, "{} {}"},
      {components, std::string(130, '[') + std::string(130, ']')},
  };
  for (const Case& c : cases) {
    // Both files are reset in each round, so only the one under test is broken.
    write_file(config, good_config);
    write_file(components, good_components);
    write_file(c.broken, c.bytes);
    // The roaming copy is newer: an ordinary load would take it and heal the client's file.
    write_file(files.copy_folder / c.broken.filename(), R"({"zoom":9})");
    std::string before = read_file(store_file);
    auto applied = apply(id);
    ASSERT_FALSE(applied) << c.bytes;
    EXPECT_EQ(error_code(applied.error()), ErrorCode::Json) << c.bytes;
    EXPECT_NE(applied.error().text().find(c.broken.filename().native()), std::string::npos) << applied.error().text();
    EXPECT_EQ(read_file(c.broken), c.bytes);
    // The intact file must be unchanged too: a failure in components.json has to show before
    // config.json is written.
    EXPECT_EQ(read_file(c.broken == config ? components : config), c.broken == config ? good_components : good_config);
    // The store is untouched as well, so the failed profile does not become active.
    EXPECT_EQ(read_file(store_file), before);
    EXPECT_EQ(load_profile_store(files).value().active, std::nullopt);
  }

  // An unknown id is answered before the files are looked at.
  write_file(config, "{");
  auto missing = apply("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().coded_code(), ErrorCode::ProfileMissing);
  EXPECT_EQ(missing.error().text(), "no profile nobody");

  // A missing file is no such failure: it counts as empty.
  fs::remove(config);
  fs::remove(files.copy_folder / "config.json");
  write_file(components, good_components);
  ASSERT_TRUE(apply(id));
  // Merged into an empty config, the profile's settings are the whole result.
  EXPECT_EQ(Json::parse(read_file(config)), Json::parse(R"({"zoom":5})"));
}

TEST_F(ProfileSettings, AMergeTooLargeToReadBackWritesNothing) {
  // Each part fits, the merge would not: a config.json the manager cannot read again would
  // stop every later activation and save the next profile with an empty config.
  const std::string current = R"({"a":")" + std::string(9 << 20, 'x') + "\"}";
  write_file(config, current);
  write_file(components, "{}");
  std::string id = stored_profile((R"({"b":")" + std::string(8 << 20, 'y') + "\"}").c_str(), "{}");
  auto applied = apply(id);
  ASSERT_FALSE(applied);
  EXPECT_EQ(error_code(applied.error()), ErrorCode::Io);
  EXPECT_EQ(applied.error().text(), "config.json would be larger than 16777216 bytes");
  // The size is checked before the write, so the old file keeps every byte and no profile is
  // marked active.
  EXPECT_EQ(read_file(config), current);
  EXPECT_EQ(load_profile_store(files).value().active, std::nullopt);
}

// A record the manager cannot have written (it is written whole, and three documents fit
// under its limit) is dropped like a torn one: kept, it would fail every profile command.
TEST_F(ProfileSettings, ARecordThatIsNoJsonOrTooLargeIsDroppedAndTheCopiesStay) {
  // The record lies in the roaming folder, beside the copies it concerns.
  const fs::path record = files.copy_folder / std::string(kRoamingActivationRecordName);
  write_file(files.copy_folder / "config.json", R"({"zoom":4})");
  for (bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "too large" : "no JSON");
    write_file(record, "{\"documents\":");
    // Growing the file fills it with zero bytes up to one past the limit, so the second round
    // meets a record that is refused for its size.
    if (huge) fs::resize_file(record, kRoamingActivationRecordLimit + 1);
    // A dropped record counts as settled: the call succeeds, and config.json keeps its content
    // because nothing is taken from the record.
    auto settled = settle_roaming_activation(files.copy_folder);
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(read_file(files.copy_folder / "config.json"), R"({"zoom":4})");
  }
}

}  // namespace
}  // namespace velkaro::profiles

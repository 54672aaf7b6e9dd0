/*
 * Checks how profiles pass between JSON files, memory and listings. The file tests write raw
 * documents to a client's own `profiles.json`, load them through `load_profile_store`, and look at
 * the store and at the bytes a save puts in both the own file and the roaming copy. Loading can
 * itself rewrite the own file when the roaming copy is newer, so the order of writes and their
 * times matter. The last two tests work in memory: one on name normalization, one on adding
 * profiles with a fixed clock and scripted random bytes.
 */
#include <chrono>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "profiles/profile_store.h"
#include "support/temp_dir.h"

namespace velkaro::profiles {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Members are initialized in declaration order, and each uses the one before it: `files` is built
// from `dir`, `own` from `files`. Reordering them would read an unbuilt member.
struct ProfileStoreFiles : ::testing::Test {
  test::TempDir dir;
  ProfileFiles files = profile_files_for(dir / "Tanki", dir / "roaming");
  fs::path own = files.folder / "profiles.json";

  void SetUp() override { fs::create_directories(files.copy_folder); }

  // `entry("p1")` gives `{"id":"p1","name":"n p1","data":{}}`. `more` lands straight after `data`,
  // so it must bring its own leading comma; neither argument is escaped.
  static std::string entry(std::string_view id, std::string_view more = "") {
    return fmt::format(R"({{"id":"{}","name":"n {}","data":{{}}{}}})", id, id, more);
  }
  // Keeps store order and duplicates, so comparing its result checks both.
  static std::vector<std::string> ids(const ProfileStore& store) {
    std::vector<std::string> out;
    for (const Profile& p : store.profiles) out.push_back(p.id);
    return out;
  }
};

TEST_F(ProfileStoreFiles, WhatEachDocumentGives) {
  struct Case {
    const char* what;
    std::string document;
    std::vector<std::string> ids;
    // How many array entries could not be read as profiles and are held in `kept_entries` for the
    // next save.
    std::size_t kept;
    std::optional<std::string> active;
  };
  const std::string p1 = entry("p1"), p2 = entry("p2");
  // A broken outer document gives an empty store, while a broken entry costs only itself: of the
  // eight entries under "unreadable entries", seven are kept raw and `p2` still loads. Duplicate
  // ids are both accepted. `active` survives only as a string that matches a loaded id.
  const Case cases[] = {
      {"not JSON", "{", {}, 0, {}},
      {"not an object", "[" + p1 + "]", {}, 0, {}},
      {"profiles not an array", R"({"profiles":{"a":1},"active":"p1"})", {}, 0, {}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"profiles\":[" + p1 + "],\"active\":\"p1\"}", {"p1"}, 0, "p1"},
      {"active names no profile", R"({"profiles":[)" + p1 + R"(],"active":"p9"})", {"p1"}, 0, {}},
      {"active not a string", R"({"profiles":[)" + p1 + R"(],"active":1})", {"p1"}, 0, {}},
      {"duplicate ids", R"({"profiles":[)" + p1 + "," + p1 + R"(],"active":"p1"})", {"p1", "p1"}, 0, "p1"},
      {"unreadable entries",
       R"({"profiles":["s",{"id":"x","name":"x"},{"id":"y","name":"y","data":{},"created":"now"},)"
       R"({"id":1,"name":"z","data":{}},{"id":"w","name":"w","data":{"config":null}},)"
       R"({"id":"v","name":"v","data":[{},{},{}]},{"id":"u","name":"u","data":[{},[]]},)" +
           p2 + "]}",
       {"p2"}, 7, {}},
      {"data forms", R"({"profiles":[{"id":"a","name":"a","data":[]},{"id":"b","name":"b","data":[{"k":1}]},)"
                     R"({"id":"c","name":"c","data":{"config":{},"other":5},"created":null,"updated":1.5}]})",
       {"a", "b", "c"}, 0, {}},
  };
  for (const Case& c : cases) {
    write_file(own, c.document);
    ProfileStore store = load_profile_store(files).value();
    EXPECT_EQ(ids(store), c.ids) << c.what;
    EXPECT_EQ(store.kept_entries.size(), c.kept) << c.what;
    EXPECT_EQ(store.active, c.active) << c.what;
    // No document in the table states a version, so 1 is what a load fills in.
    EXPECT_EQ(store.version, 1u) << c.what;
  }
  // Reads the document the loop wrote last, "data forms". A case added after it would break the
  // indexes below.
  ProfileStore forms = load_profile_store(files).value();
  // A one-element `data` array supplies the config alone; the components default to an empty
  // object.
  EXPECT_EQ(forms.profiles[1].data.config, Json::parse(R"({"k":1})"));
  EXPECT_EQ(forms.profiles[1].data.components, Json::object());
  // A null time reads as unset, whereas the text "now" in the table above makes the whole entry
  // unreadable.
  EXPECT_EQ(forms.profiles[2].created, std::nullopt);
  EXPECT_EQ(forms.profiles[2].updated, 1.5);

  // Neither copy: the empty list.
  fs::remove(own);
  // `fs::remove` returns false for a missing file instead of throwing, so this holds whether or
  // not a load left a copy here.
  fs::remove(files.copy_folder / "profiles.json");
  EXPECT_EQ(profile_list(load_profile_store(files).value()).dump(), R"({"max":12,"active":null,"profiles":[]})");
}

TEST_F(ProfileStoreFiles, TheTwelveLimitAndKeptEntriesSurviveASave) {
  std::string list;
  for (int i = 1; i <= 14; ++i) list += entry(fmt::format("p{}", i)) + ",";
  // "active" names the 13th: it is not taken, so nothing is active.
  write_file(own, R"({"version":7,"other":true,"active":"p13","profiles":[)" + list +
                      R"("one",{"id":"bad","data":{},"name":"b","created":"x","zeta":[1, 2]}]})");
  ProfileStore store = load_profile_store(files).value();
  ASSERT_EQ(store.profiles.size(), 12u);
  EXPECT_EQ(store.active, std::nullopt);
  ASSERT_TRUE(save_profile_store(files, store));

  Json saved = Json::parse(read_file(own));
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["active"], nullptr);
  EXPECT_FALSE(saved.contains("other"));
  // 12 profiles plus the 2 unreadable entries, which follow them in their original order. The
  // readable `p13` and `p14` are past the limit and are dropped.
  ASSERT_EQ(saved["profiles"].size(), 14u);
  EXPECT_EQ(saved["profiles"][11]["id"], "p12");
  EXPECT_EQ(saved["profiles"][12], "one");
  EXPECT_EQ(saved["profiles"][13], Json::parse(R"({"id":"bad","data":{},"name":"b","created":"x","zeta":[1,2]})"));
  // The roaming copy got the same bytes.
  EXPECT_EQ(read_file(files.copy_folder / "profiles.json"), read_file(own));
}

// Compares bytes, not parsed JSON: sorted keys, two-space indent, Cyrillic written unescaped and
// no final newline. The times are held as doubles, so the integer 1736931600 comes back as
// 1736931600.0.
TEST_F(ProfileStoreFiles, TheFileLayoutIsExact) {
  write_file(own, R"({"profiles":[{"name":"Бой  x","id":"a1","updated":1736931600,"description":"мой",)"
                  R"("data":{"config":{"zoom":2,"alpha":[1,{"b":1,"a":null}]},"components":{"c":{}}},)"
                  R"("created":1736931600.25}],"active":"a1"})");
  ProfileStore store = load_profile_store(files).value();
  ASSERT_EQ(store.profiles.size(), 1u);
  // Names are listed as stored; only a rename normalizes them.
  EXPECT_EQ(store.profiles[0].name, "Бой  x");
  // Members the store has no field for are gathered in `extra`, and a save puts them back among
  // the profile's own keys.
  EXPECT_EQ(store.profiles[0].extra, Json::parse(R"({"description":"мой"})"));
  ASSERT_TRUE(save_profile_store(files, store));
  EXPECT_EQ(read_file(own), R"({
  "active": "a1",
  "profiles": [
    {
      "created": 1736931600.25,
      "data": {
        "components": {
          "c": {}
        },
        "config": {
          "alpha": [
            1,
            {
              "a": null,
              "b": 1
            }
          ],
          "zoom": 2
        }
      },
      "description": "мой",
      "id": "a1",
      "name": "Бой  x",
      "updated": 1736931600.0
    }
  ],
  "version": 1
})");
  // Unlike the file, the listing keeps a fixed key order that is not alphabetical, leaves out
  // `data` and `extra`, and marks the active profile with a flag of its own.
  EXPECT_EQ(profile_list(store).dump(),
            R"({"max":12,"active":"a1","profiles":[{"id":"a1","name":"Бой  x","created":1736931600.25,)"
            R"("updated":1736931600.0,"active":true}]})");

  ProfileStore empty;
  ASSERT_TRUE(save_profile_store(files, empty));
  EXPECT_EQ(read_file(own), "{\n  \"active\": null,\n  \"profiles\": [],\n  \"version\": 1\n}");
}

TEST_F(ProfileStoreFiles, AnotherClientsNewerStoreIsCarriedOver) {
  // The roaming copy is shared by every client of the machine: a store saved for one
  // client replaces the older own file of another one when it is read.
  ProfileFiles other = profile_files_for(dir / "Other", files.copy_folder);
  write_file(own, R"({"profiles":[)" + entry("old") + "]}");
  // An hour's gap makes the own file clearly older; two writes in quick succession could carry
  // times too close to tell apart.
  fs::last_write_time(own, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ProfileStore store;
  store.profiles.push_back(*read_profile(Json::parse(entry("new"))));
  fs::create_directories(other.folder);
  ASSERT_TRUE(save_profile_store(other, store));
  EXPECT_EQ(ids(load_profile_store(files).value()), std::vector<std::string>{"new"});
  // The load did more than return the newer store: it also replaced the own file on disk.
  EXPECT_EQ(read_file(own), read_file(other.folder / "profiles.json"));
}

// Nothing here writes a roaming copy, so no other file can supply a store in place of the hostile
// one.
TEST_F(ProfileStoreFiles, HostileFilesReadAsNoStore) {
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(own, kind);
    EXPECT_EQ(load_profile_store(files).value(), ProfileStore{}) << test::hostile_name(kind);
    fs::remove(own);
  }
}

TEST(ProfileNames, NormalizedAsSetNamesAre) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string letters39(39, 'a');
  // Whitespace runs, Unicode spaces included, become one space and the ends are trimmed; then the
  // name is cut to 40 characters. The cut can expose a space: 39 letters, a space and "bcd" are
  // cut after the space, which goes too, leaving 39. Characters are counted, not bytes: "Ж" and 39
  // "x" take 41 bytes and fit.
  const Case cases[] = {
      {"  Main \t profile\n", "Main profile"},
      {"Бой\u00a0\u2003на  Прохоровке", "Бой на Прохоровке"},
      {letters39 + "  bcd", letters39},
      {std::string(45, 'b'), std::string(40, 'b')},
      {"Ж" + std::string(44, 'x'), "Ж" + std::string(39, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_profile_name(c.in), c.out) << c.in;
  for (std::string blank : {"", " ", "\u3000\n"}) {
    auto name = normalize_profile_name(blank);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().coded_code(), ErrorCode::ProfileName);
    EXPECT_EQ(name.error().text(), "empty profile name");
  }
}

TEST(AddProfile, LimitBeforeNameAndFreshIds) {
  // One draw fills the whole buffer with a single byte, so 0xab becomes the id "abababababab".
  const std::vector<unsigned char> draws = {0xab, 0xab, 0xcd};
  std::size_t draw = 0;
  ProfileSources sources{[] { return 1736931600.5; },
                         [&](std::span<unsigned char> out) {
                           // Past the listed draws every draw is new.
                           for (auto& b : out) b = draw < draws.size() ? draws[draw] : static_cast<unsigned char>(draw);
                           // Counts calls, not bytes, and is captured by reference, so the
                           // sequence runs on through every `add_profile` below.
                           ++draw;
                         }};
  ProfileStore store;
  auto first = add_profile(store, "  A  b ", {Json{{"k", 1}}, Json::object()}, true, sources);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "abababababab");
  EXPECT_EQ(first->name, "A b");
  EXPECT_EQ(first->created, 1736931600.5);
  EXPECT_EQ(first->updated, 1736931600.5);
  EXPECT_EQ(store.active, "abababababab");
  // The second draw repeats the first id: it is drawn again.
  auto second = add_profile(store, "B", {}, false, sources);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "cdcdcdcdcdcd");
  // The second profile was added with `false`, which leaves the active one as it was.
  EXPECT_EQ(store.active, "abababababab");

  auto blank = add_profile(store, " ", {}, true, sources);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().coded_code(), ErrorCode::ProfileName);
  EXPECT_EQ(store.profiles.size(), 2u);

  while (store.profiles.size() < kMaxProfiles) ASSERT_TRUE(add_profile(store, "x", {}, false, sources));
  // A full copy, so the comparison at the end also catches a changed `active`: the refused call
  // asks for activation.
  ProfileStore before = store;
  // The blank name is an error as well; getting `ProfileLimit` shows that the limit is checked
  // first.
  auto full = add_profile(store, " ", {}, true, sources);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().coded_code(), ErrorCode::ProfileLimit);
  EXPECT_EQ(full.error().text(), "at most 12 profiles");
  EXPECT_EQ(store, before);
}

}  // namespace
}  // namespace velkaro::profiles

/*
 * Set libraries are merged, single sets are written and read, and imports go through real files in
 * a temporary folder. The merge tests work on values in memory and fix the rules for ties,
 * deletions and limits. The import tests call one function that takes a code, a set file or a
 * whole library and stores the result in sets.json. They then look at that library on disk, to see
 * what was saved or that a refusal left it unchanged.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sets/set_files.h"
#include "support/temp_dir.h"

namespace velkaro::sets {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

ComponentSet set_of(std::string id, double created, double updated) {
  return {std::move(id), "Set", {"a"}, created, updated};
}

std::vector<std::string> ids_of(const SetsFile& library) {
  std::vector<std::string> out;
  for (const auto& s : library.sets) out.push_back(s.id);
  return out;
}

TEST(SetMerge, TombstonesAgainstSets) {
  struct Case {
    std::string what;
    SetsFile current, incoming;
    std::vector<std::string> ids;
    std::vector<Tombstone> deleted;
  };
  // The braces fill version, sets, tombstones and sync time. A set survives only if it was updated
  // after its deletion: 150 against 100 lives, 100 against 100 does not. Tombstones come out by
  // time and then id, so the last case gives c at 1 before a and b at 5.
  const std::vector<Case> cases = {
      {"a later update brings a deleted set back, the tombstone stays",
       {1, {}, {{"x", 100}}, {}}, {1, {set_of("x", 1, 150)}, {}, {}}, {"x"}, {{"x", 100}}},
      {"an update at the deletion time keeps it deleted",
       {1, {}, {{"x", 100}}, {}}, {1, {set_of("x", 1, 100)}, {}, {}}, {}, {{"x", 100}}},
      {"a tombstone from the other copy deletes ours",
       {1, {set_of("x", 1, 50)}, {}, {}}, {1, {}, {{"x", 60}}, {}}, {}, {{"x", 60}}},
      {"one id in both keeps the later tombstone",
       {1, {}, {{"x", 5}, {"y", 9}}, {}}, {1, {}, {{"x", 7}, {"y", 2}}, {}}, {}, {{"x", 7}, {"y", 9}}},
      {"equal tombstone times are ordered by id",
       {1, {}, {{"b", 5}}, {}}, {1, {}, {{"a", 5}, {"c", 1}}, {}}, {}, {{"c", 1}, {"a", 5}, {"b", 5}}},
  };
  for (const auto& c : cases) {
    SetsFile merged = merge_set_libraries(c.current, c.incoming);
    EXPECT_EQ(ids_of(merged), c.ids) << c.what;
    EXPECT_EQ(merged.deleted, c.deleted) << c.what;
  }
}

TEST(SetMerge, SameIdInBoth) {
  ComponentSet ours = set_of("x", 1, 5);
  ours.name = "Ours";
  ComponentSet theirs = set_of("x", 1, 5);
  theirs.name = "Theirs";
  // With equal update times the first argument wins, so the order of the arguments matters; a
  // later update on the other side turns the result.
  EXPECT_EQ(merge_set_libraries({1, {ours}, {}, {}}, {1, {theirs}, {}, {}}).sets[0].name, "Ours");
  theirs.updated = 6;
  EXPECT_EQ(merge_set_libraries({1, {ours}, {}, {}}, {1, {theirs}, {}, {}}).sets[0].name, "Theirs");
}

TEST(SetMerge, KeepsTheTwelveLatestInCreationOrder) {
  SetsFile current, incoming;
  for (int i = 0; i < 12; ++i) {
    // Updated times alternate between the libraries, even 10 to 32 here and odd 11 to 33 in
    // incoming, so the latest twelve come from both. Created falls as i grows, so c11, created at
    // 89, comes before c06 at 94.
    current.sets.push_back(set_of(fmt::format("c{:02}", i), 100 - i, 10 + 2 * i));
    incoming.sets.push_back(set_of(fmt::format("i{:02}", i), 200 - i, 11 + 2 * i));
  }
  SetsFile merged = merge_set_libraries(current, incoming);
  // updated 22..35 are the twelve latest: c06..c11 and i06..i11; created orders them.
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"c11", "c10", "c09", "c08", "c07", "c06", "i11", "i10",
                                                       "i09", "i08", "i07", "i06"}));
  // Equal created and updated times fall back to the id.
  SetsFile ties{1, {set_of("b", 1, 1), set_of("a", 1, 1)}, {}, {}};
  // A library is sorted even when the other one is empty, so such a merge can still reorder it.
  EXPECT_EQ(ids_of(merge_set_libraries(ties, {})), (std::vector<std::string>{"a", "b"}));
}

TEST(SetMerge, TombstoneCapAndSyncedAt) {
  SetsFile current, incoming;
  // The ids of the two libraries differ by prefix, so no tombstone replaces another.
  for (int i = 0; i < 80; ++i) current.deleted.push_back({fmt::format("c{}", i), double(i * 2)});
  for (int i = 0; i < 40; ++i) incoming.deleted.push_back({fmt::format("i{}", i), double(i * 2 + 1)});
  current.synced_at = 10;
  incoming.synced_at = 20;
  SetsFile merged = merge_set_libraries(current, incoming);
  ASSERT_EQ(merged.deleted.size(), 100u);
  // Even times 0..158 and odd times 1..79 make 120 ids; the 20 earliest go.
  EXPECT_EQ(merged.deleted.front().deleted, 20);
  // Times 0 to 19 are dropped, so 20 leads, and c79 has the latest with 2 * 79 = 158.
  EXPECT_EQ(merged.deleted.back().id, "c79");
  // The later sync time is kept, and a library without one does not erase the other's.
  EXPECT_EQ(merged.synced_at, 20);
  EXPECT_EQ(merge_set_libraries({1, {}, {}, 10}, {}).synced_at, 10);
  EXPECT_EQ(merge_set_libraries({}, {1, {}, {}, 3}).synced_at, 3);
  EXPECT_EQ(merge_set_libraries({}, {}).synced_at, std::nullopt);
}

TEST(SetFile, GoldenFormAndReading) {
  ComponentSet set{"id", "Main", {"a_b", "c"}, 1, 2};
  auto text = write_set_file(set);
  ASSERT_TRUE(text);
  // Compared byte for byte, so a change of key order or spacing shows here.
  EXPECT_EQ(*text, read_file(fs::path(VELKARO_SOURCE_DIR) / "tests" / "fixtures" / "sets" / "golden" / "main.dvset"));
  auto read = read_set_file(*text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "Main");
  EXPECT_EQ(read->components, set.components);

  // The array form goes by position: format, version, name, components. A further member such as x
  // is skipped in the object form.
  EXPECT_TRUE(read_set_file(R"(["durnevaro-component-set",1,"Main",["a"]])"));
  EXPECT_TRUE(read_set_file(R"({"format":"durnevaro-component-set","version":1,"name":"M","components":["a"],"x":1})"));
  // Refused in turn: another version, a format name in other case, no valid id, a missing name and
  // a repeated key.
  for (std::string bad : {
           R"({"format":"durnevaro-component-set","version":2,"name":"M","components":["a"]})",
           R"({"format":"DURNEVARO-COMPONENT-SET","version":1,"name":"M","components":["a"]})",
           R"({"format":"durnevaro-component-set","version":1,"name":"M","components":["Bad"]})",
           R"({"format":"durnevaro-component-set","version":1,"components":["a"]})",
           R"({"format":"durnevaro-component-set","version":1,"name":"M","name":"N","components":["a"]})",
       }) {
    auto refused = read_set_file(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(error_code(refused.error()), ErrorCode::SetCode);
  }
}

TEST(SetFile, EnsureExtension) {
  // The extension counts as present if it ends the last name, in whatever case, with something
  // before its dot. So .dvset gets a second one, while ..dvset has a single dot as its stem and
  // stays. Otherwise the extension is appended to the text as it stands, even after a slash or a
  // final dot.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/x/main", "dvset", "/x/main.dvset"},
      {"/x/main.dvset", "dvset", "/x/main.dvset"},
      {"/x/main.DVSET", "dvset", "/x/main.DVSET"},
      {"/x/main.txt", "dvset", "/x/main.txt.dvset"},
      {"/x/main.", "dvset", "/x/main..dvset"},
      {"/x/.dvset", "dvset", "/x/.dvset.dvset"},
      {"/x/..dvset", "dvset", "/x/..dvset"},
      {"/x/all", "json", "/x/all.json"},
      {"/x/out/", "json", "/x/out/.json"},
      {"/x/out.json/", "json", "/x/out.json/"},
      {"/x/..", "json", "/x/...json"},
      {"main.Json", "json", "main.Json"},
      // A backslash is part of a Linux file name.
      {"/x/a.json\\b", "json", "/x/a.json\\b.json"},
  };
  for (const auto& [path, extension, written] : cases) {
    // native() compares the raw text; comparing paths would treat repeated slashes as equal.
    EXPECT_EQ(ensure_extension(path, extension).native(), written) << path;
  }
}

struct SetImport : ::testing::Test {
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  TempDir dir;
  fs::path sets_file = dir / "manager" / "sets.json";
  fs::path file = dir / "in.dvset";

  // Overwrites the same input file each time, so only sets.json carries over from one import to
  // the next.
  Status import(std::string_view text) {
    write_file(file, text);
    return import_set_file_into_library(sets_file, file);
  }
  SetsFile stored() { return load_sets_or_default(sets_file); }
};

TEST_F(SetImport, CodeSetFileAndLibrary) {
  std::string code = encode_set_code("From code", std::vector<std::string>{"a"});
  // A byte-order mark and white space before the code are accepted in an imported file, while a
  // mark inside the encoded payload makes decode_set_code refuse it.
  ASSERT_TRUE(import("\xEF\xBB\xBF \n" + code + "\n"));
  ASSERT_TRUE(import(R"({"format":"durnevaro-component-set","version":1,"name":"From file","components":["b"]})"));
  ASSERT_EQ(stored().sets.size(), 2u);
  EXPECT_EQ(stored().sets[0].name, "From code");
  EXPECT_EQ(stored().sets[1].components, std::vector<std::string>{"b"});

  // A library with 20 valid sets takes part with its first 12 only; the merge never hits
  // the set limit.
  std::string sets;
  for (int i = 0; i < 20; ++i) {
    // The last eight sets are updated later than the first twelve, so a merge over all 20 would
    // keep l12 to l19. Ending at l11 shows that the cut comes before the merge. Times from 1e10
    // are also later than those of the two sets imported above, which drop out.
    sets += fmt::format(R"({}{{"id":"l{:02}","name":"L","components":[],"created":{},"updated":{}}})",
                        i ? "," : "", i, 1e10 + i, 1e10 + (i < 12 ? 100 : 200));
  }
  ASSERT_TRUE(import(R"({"version":1,"sets":[)" + sets + R"(],"deleted":[],"syncedAt":5})"));
  SetsFile merged = stored();
  ASSERT_EQ(merged.sets.size(), 12u);
  EXPECT_EQ(merged.sets.front().id, "l00");
  EXPECT_EQ(merged.sets.back().id, "l11");
  EXPECT_EQ(merged.synced_at, 5);

  // With 12 sets a code fails on the limit, and a set file that also has "sets" is a library.
  auto limited = import(code);
  ASSERT_FALSE(limited);
  EXPECT_EQ(error_code(limited.error()), ErrorCode::SetLimit);
  // The library is full, so a set file would fail here as the code did. Merging an empty list adds
  // nothing and passes.
  EXPECT_TRUE(import(R"({"format":"durnevaro-component-set","version":1,"name":"N","components":["z"],"sets":[]})"));
  EXPECT_EQ(stored().sets.size(), 12u);
}

TEST_F(SetImport, RefusalsChangeNothing) {
  ASSERT_TRUE(import(encode_set_code("Kept", std::vector<std::string>{"a"})));
  const std::string before = read_file(sets_file);
  // encode_set_code does not check ids or names, so it can make the codes for the invalid id and
  // the blank name. The blank name decodes without error and is refused only when the set joins
  // the library, hence its own error code.
  const std::vector<std::tuple<std::string, std::string, ErrorCode, std::string>> cases = {
      {"not UTF-8", "DS1.\xFF", ErrorCode::Io, "stream did not contain valid UTF-8"},
      {"65,537 bytes", std::string(kMaxImportFileBytes + 1, ' '), ErrorCode::SetCode, "the set file is too large"},
      // The UTF-8 check comes first, also for a character cut at the read limit.
      {"cut character", std::string(kMaxImportFileBytes, ' ') + "\xD0\xAF", ErrorCode::Io,
       "stream did not contain valid UTF-8"},
      {"library without version", R"({"sets":[]})", ErrorCode::SetCode, "not a Durnevaro component set"},
      {"bad code", "DS1.AAAA", ErrorCode::SetCode, "not a Durnevaro component set"},
      {"no valid id", encode_set_code("X", std::vector<std::string>{"Bad"}), ErrorCode::SetCode,
       "not a Durnevaro component set"},
      {"blank name", encode_set_code("  ", std::vector<std::string>{"a"}), ErrorCode::SetName, "empty set name"},
      {"plain text", "hello", ErrorCode::SetCode, "not a Durnevaro component set"},
  };
  for (const auto& [what, text, code, message] : cases) {
    auto result = import(text);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(error_code(result.error()), code) << what;
    EXPECT_EQ(result.error().text(), message) << what;
    // Comparing the raw bytes would also show a rewrite that keeps the same sets in another form.
    EXPECT_EQ(read_file(sets_file), before) << what;
  }
  // Exactly 65,536 bytes are read: a code padded with spaces to that size imports.
  std::string code = encode_set_code("Padded", std::vector<std::string>{"a"});
  EXPECT_TRUE(import(code + std::string(kMaxImportFileBytes - code.size(), ' ')));
}

TEST_F(SetImport, OnlyRegularFiles) {
  fs::create_directories(dir / "folder.dvset");
  auto folder = import_set_file_into_library(sets_file, dir / "folder.dvset");
  ASSERT_FALSE(folder);
  EXPECT_EQ(error_code(folder.error()), ErrorCode::Io);
  // Nobody writes to the pipe: reading it would wait for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe.dvset").c_str(), 0600), 0);
  auto pipe = import_set_file_into_library(sets_file, dir / "pipe.dvset");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(error_code(pipe.error()), ErrorCode::Io);
  EXPECT_NE(pipe.error().text().find("not a regular file"), std::string::npos);
  auto missing = import_set_file_into_library(sets_file, dir / "missing.dvset");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::Io);
  // None of the three failures may leave even an empty library behind.
  EXPECT_FALSE(fs::exists(sets_file));
}

TEST_F(SetImport, DamagedLibraryIsSetAsideFirst) {
  write_file(sets_file, "not json");
  ASSERT_TRUE(import(encode_set_code("New", std::vector<std::string>{"a"})));
  // The unreadable text is kept under another name, and the import then starts from an empty
  // library, which is why one set is stored.
  EXPECT_EQ(read_file(sets_file.string() + ".damaged"), "not json");
  EXPECT_EQ(stored().sets.size(), 1u);
}

}  // namespace
}  // namespace velkaro::sets

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "sets/set_library.h"
#include "support/temp_dir.h"

namespace velkaro::sets {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string golden(std::string_view name) {
  return read_file(fs::path(VELKARO_SOURCE_DIR) / "tests" / "fixtures" / "sets" / "golden" / name);
}

Result<SetsFile> read_text(std::string_view text) {
  TempDir dir;
  write_file(dir / "sets.json", text);
  auto read = read_sets_file(dir / "sets.json");
  if (!read) return std::unexpected(read.error());
  if (read->outcome != SetsRead::Outcome::Loaded) return std::unexpected(AppError::json(read->error));
  return read->library;
}

constexpr std::string_view kSet = R"({"id":"a1","name":"Main","components":["x"],"created":1,"updated":2})";

std::string library_with(std::string_view sets_member) {
  return std::string(R"({"version":1,"sets":[)") + std::string(sets_member) + "]}";
}

TEST(SetLibraryReader, AcceptedForms) {
  struct Case {
    std::string text;
    SetsFile expected;
  };
  const ComponentSet main{"a1", "Main", {"x"}, 1, 2};
  const std::vector<Case> cases = {
      {R"({"version":1})", {}},
      {"\xEF\xBB\xBF \n{\"version\":1}\n ", {}},
      // Any order, unknown keys skipped whatever their value, even repeated.
      {R"({"extra":{"deep":[1,{"x":null}]},"extra":2,"sets":[],"version":7})", {}},
      {library_with(kSet), {1, {main}, {}, {}}},
      // The array forms, trailing library values left out.
      {R"([1,[["a1","Main",["x"],1,2]]])", {1, {main}, {}, {}}},
      {R"([1,[],[["t",5]],10.5])", {1, {}, {{"t", 5}}, 10.5}},
      // Doubles as any JSON number; syncedAt null is absent.
      {R"({"version":1,"sets":[{"id":"a1","name":"Main","components":["x"],"created":1e0,"updated":2.0}],)"
       R"("deleted":[{"id":"t","deleted":-3}],"syncedAt":null})",
       {1, {main}, {{"t", -3}}, {}}},
      {R"({"version":4294967295})", {}},
      // A repeated key whose first value had repeated keys itself marks nothing after it:
      // the set read later is taken as it is.
      {std::string(R"({"version":1,"x":{"id":1,"id":2},"x":0,"sets":[)") + std::string(kSet) + "]}",
       {1, {main}, {}, {}}},
      {library_with(R"({"id":"a1","name":"Main","zz":1,"zz":2,"components":["x"],"created":1,"updated":2})"),
       {1, {main}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(SetLibraryReader, RefusedForms) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      R"({})",
      R"({"version":"1"})",
      R"({"version":-1})",
      R"({"version":1.0})",
      R"({"version":1.5})",
      R"({"version":4294967296})",
      R"({"version":1,"version":1})",
      R"({"version":1,"sets":null})",
      R"({"version":1,"syncedAt":"now"})",
      R"({"version":1} x)",
      R"({"version":1}{})",
      "[]",
      R"([1,[],[],null,5])",
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":1}",
      // A record: every key required, a known key twice, a value of the wrong type.
      library_with(R"({"id":"a1","name":"Main","components":["x"],"created":1})"),
      library_with(R"({"id":"a1","name":"Main","name":"Other","components":["x"],"created":1,"updated":2})"),
      // Still found when the sets after it have moved the list in memory.
      library_with(std::string(R"({"id":"a1","name":"Main","name":"Other","components":["x"],"created":1,"updated":2})") +
                   [] {
                     std::string more;
                     for (int i = 0; i < 40; ++i) more += fmt::format(R"(,["s{}","n",[],0,0])", i);
                     return more;
                   }()),
      library_with(R"({"id":"a1","name":"Main","components":["x",5],"created":1,"updated":2})"),
      library_with(R"({"id":"a1","name":"Main","components":["x"],"created":null,"updated":2})"),
      library_with(R"(["a1","Main",["x"],1])"),
      library_with(R"(["a1","Main",["x"],1,2,3])"),
      R"({"version":1,"deleted":[{"id":"t"}]})",
      // A number beyond a double would be written back as null and never read again.
      library_with(R"({"id":"a1","name":"Main","components":["x"],"created":1e999,"updated":2})"),
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_text(text)) << text;
  }
}

TEST(SetLibraryReader, OutcomesOfTheFile) {
  TempDir dir;
  auto absent = read_sets_file(dir / "manager" / "sets.json");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->outcome, SetsRead::Outcome::Absent);

  write_file(dir / "bad.json", "{\"version\":1,\"sets\":[{\"name\":\"\xC3\x28\"}]}");
  auto not_utf8 = read_sets_file(dir / "bad.json");
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(not_utf8->outcome, SetsRead::Outcome::Unreadable);
  EXPECT_EQ(not_utf8->error, "invalid utf-8 sequence from index 30");

  write_file(dir / "syntax.json", "{\"version\":1,\n  \"sets\": [}");
  auto syntax = read_sets_file(dir / "syntax.json");
  ASSERT_TRUE(syntax);
  EXPECT_NE(syntax->error.find("line 2"), std::string::npos) << syntax->error;

  // A folder, or a pipe that nobody writes, in its place fails at once.
  fs::create_directories(dir / "folder.json");
  EXPECT_FALSE(read_sets_file(dir / "folder.json"));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  auto fifo = read_sets_file(dir / "fifo.json");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(error_code(fifo.error()), ErrorCode::Io);
  EXPECT_EQ(load_sets_or_default(dir / "fifo.json"), SetsFile{});
}

TEST(SetLibraryReader, SizeLimit) {
  TempDir dir;
  const fs::path path = dir / "manager" / "sets.json";
  // Tiny distinct sets up to the limit: the first twelve load.
  std::string text = R"({"version":1,"sets":[)";
  for (int i = 0; text.size() + 64 < kMaxSetsFileBytes; ++i) text += fmt::format(R"(["s{}","n",[],0,0],)", i);
  text += R"(["last","n",[],0,0]]})";
  text += std::string(kMaxSetsFileBytes - text.size(), ' ');
  write_file(path, text);
  auto at_limit = read_sets_file(path);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  ASSERT_EQ(at_limit->outcome, SetsRead::Outcome::Loaded) << at_limit->error;
  ASSERT_EQ(at_limit->library.sets.size(), 12u);
  EXPECT_EQ(at_limit->library.sets[11].id, "s11");

  // One byte more, or a sparse file claiming far more: damaged, without being read.
  for (bool sparse : {false, true}) {
    if (sparse) {
      test::write_sparse_file(path, std::uint64_t{200} << 30);
    } else {
      write_file(path, text + " ");
    }
    auto over = read_sets_file(path);
    ASSERT_TRUE(over) << over.error().text();
    EXPECT_EQ(over->outcome, SetsRead::Outcome::Unreadable);
    EXPECT_NE(over->error.find(fmt::format("larger than {} bytes", kMaxSetsFileBytes)), std::string::npos)
        << over->error;
    EXPECT_EQ(load_sets_or_default(path), SetsFile{});
  }
}

TEST(SetLibraryNormalize, SetsAndTombstones) {
  SetsFile library;
  library.version = 9;
  for (int i = 0; i < 15; ++i) library.sets.push_back({fmt::format("s{}", i), "Set", {}, 0, 0});
  // Same id twice: the first stays; a first one dropped for its name leaves the id free.
  library.sets.insert(library.sets.begin(), {{"dup", " \t ", {}, 0, 0}, {"dup", "Second", {}, 0, 0},
                                             {"dup", "Third", {}, 0, 0}, {"bad id", "X", {}, 0, 0},
                                             {std::string(65, 'a'), "X", {}, 0, 0}});
  library.deleted.push_back({"has space", 1});
  for (int i = 0; i < 130; ++i) library.deleted.push_back({fmt::format("t{}", i), double(i)});

  SetsFile normalized = normalize_sets_file(library);
  EXPECT_EQ(normalized.version, 1u);
  ASSERT_EQ(normalized.sets.size(), 12u);
  EXPECT_EQ(normalized.sets[0].id, "dup");
  EXPECT_EQ(normalized.sets[0].name, "Second");
  EXPECT_EQ(normalized.sets[1].id, "s0");
  EXPECT_EQ(normalized.sets[11].id, "s10");
  ASSERT_EQ(normalized.deleted.size(), 100u);
  EXPECT_EQ(normalized.deleted.front().id, "t30");
  EXPECT_EQ(normalized.deleted.back().id, "t129");
}

TEST(SetLibraryNormalize, Names) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  Main \t  set ", "Main set"},
      {std::string(50, 'a'), std::string(40, 'a')},
      // The 40th character after collapsing is a space: 39 remain.
      {std::string(39, 'b') + "   c", std::string(39, 'b')},
      {"\xE2\x80\x83Турнир\xC2\xA0\xE3\x80\x80" "1", "Турнир 1"},
      {std::string(40, 'z') + "\xD0\xAF", std::string(40, 'z')},
      {std::string(39, 'z') + "\xD0\xAF\xD0\xAF", std::string(39, 'z') + "\xD0\xAF"},
  };
  for (const auto& c : cases) {
    auto name = normalize_set_name(c.in);
    ASSERT_TRUE(name) << c.in;
    EXPECT_EQ(*name, c.out);
  }
  for (std::string blank : {"", "  ", "\t\n\xE2\x80\xA8"}) {
    auto name = normalize_set_name(blank);
    ASSERT_FALSE(name);
    EXPECT_EQ(error_code(name.error()), ErrorCode::SetName);
    EXPECT_EQ(name.error().text(), "empty set name");
  }
}

TEST(SetLibraryNormalize, ComponentIds) {
  std::vector<std::string> ids = {" abc ", "abc", "Abc", "1x", "a-b", "", "x_1", std::string(65, 'a'),
                                  std::string(64, 'a')};
  EXPECT_EQ(normalize_component_ids(ids), (std::vector<std::string>{"abc", "x_1", std::string(64, 'a')}));
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back(fmt::format("c{}", i));
  auto kept = normalize_component_ids(many);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back(), "c199");
}

TEST(SetLibraryAdd, LimitIdsAndTimes) {
  int draws = 0;
  SetSources sources{[] { return 1734000000.25; }, [&](std::span<unsigned char> out) {
                       // The first two draws give an id that is already taken.
                       for (std::size_t i = 0; i < out.size(); ++i) {
                         out[i] = static_cast<unsigned char>(draws < 2 ? 0xAB : draws * 16 + i);
                       }
                       ++draws;
                     }};
  SetsFile library;
  library.sets.push_back({"abababababab", "Taken", {}, 0, 0});
  auto set = add_set(library, "  New  one ", std::vector<std::string>{"b", "b", "Bad"}, sources);
  ASSERT_TRUE(set);
  EXPECT_EQ(draws, 3);
  EXPECT_EQ(set->id, "202122232425");
  EXPECT_EQ(set->name, "New one");
  EXPECT_EQ(set->components, std::vector<std::string>{"b"});
  EXPECT_EQ(set->created, 1734000000.25);
  EXPECT_EQ(set->updated, set->created);
  EXPECT_EQ(library.sets.back(), *set);

  auto blank = add_set(library, " ", std::vector<std::string>{}, sources);
  ASSERT_FALSE(blank);
  EXPECT_EQ(error_code(blank.error()), ErrorCode::SetName);
  EXPECT_EQ(library.sets.size(), 2u);

  while (library.sets.size() < kMaxSets) ASSERT_TRUE(add_set(library, "More", std::vector<std::string>{}));
  // The limit comes before the name.
  auto full = add_set(library, " ", std::vector<std::string>{});
  ASSERT_FALSE(full);
  EXPECT_EQ(error_code(full.error()), ErrorCode::SetLimit);
  EXPECT_EQ(full.error().text(), "at most 12 sets");

  // Real ids: 12 lowercase hexadecimal digits.
  const std::string& id = library.sets.back().id;
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SetLibraryFind, ExactIdOnly) {
  std::vector<ComponentSet> sets = {{"abc", "Main", {}, 0, 0}};
  EXPECT_TRUE(find_set(sets, "abc"));
  auto missing = find_set(sets, "ABC");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ErrorCode::SetMissing);
  EXPECT_EQ(missing.error().text(), "no set ABC");
}

TEST(SetLibraryWriter, GoldenForms) {
  EXPECT_EQ(*write_sets_json(SetsFile{}), golden("empty_library.json"));
  SetsFile library;
  library.sets = {{"a1b2c3d4e5f6", "Турнир \"1\"\\\x01", {"crosshair", "minimap"}, 1734000000.0, 1734000123.456},
                  {"empty", "No components", {}, 0.5, 1e-7}};
  library.deleted = {{"gone", 1733000000.0}};
  library.synced_at = 1734000200.125;
  const std::string text = *write_sets_json(library);
  EXPECT_EQ(text, golden("library.json"));
  // What we write reads back as it was.
  auto again = read_text(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, library);
}

TEST(SetLibraryUpdate, DamagedFileIsSetAside) {
  TempDir dir;
  init_logging({dir / "logs", false, false, 40000});
  const fs::path path = dir / "manager" / "sets.json";
  // Absent: the empty library, nothing set aside.
  auto empty = load_sets_for_update(path);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(fs::exists(dir / "manager" / "sets.json.damaged"));

  write_file(path.string() + ".damaged", "older");
  write_file(path, "   ");
  auto fresh = load_sets_for_update(path);
  shutdown_logging();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, SetsFile{});
  EXPECT_FALSE(fs::exists(path));
  // The copy kept the first time stays as it was; this one takes the next free name.
  EXPECT_EQ(read_file(path.string() + ".damaged"), "older");
  EXPECT_EQ(read_file(path.string() + ".damaged-1"), "   ");
  const std::string log = read_file(dir / "logs" / "manager.log");
  EXPECT_NE(log.find(fmt::format("[velkaro_manager_lib::sets][WARN] sets: {} does not parse (", path.string())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("), kept aside as {}.damaged-1\n", path.string())), std::string::npos) << log;

  // A file beyond the read limit is damaged too: set aside, not an error on every change.
  write_file(path, "{");
  fs::resize_file(path, kMaxSetsFileBytes + 1);
  auto oversized = read_sets_file(path);
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->outcome, SetsRead::Outcome::Unreadable);
  EXPECT_EQ(load_sets_or_default(path), SetsFile{});
  auto after_oversized = load_sets_for_update(path);
  ASSERT_TRUE(after_oversized) << after_oversized.error().text();
  EXPECT_EQ(*after_oversized, SetsFile{});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path.string() + ".damaged-2"), kMaxSetsFileBytes + 1);

  // Whatever holds a free name's place stays: a folder there is passed over too.
  write_file(path, "{");
  write_file(fs::path(path.string() + ".damaged-3") / "in-the-way", "x");
  EXPECT_TRUE(load_sets_for_update(path));
  EXPECT_EQ(read_file(fs::path(path.string() + ".damaged-3") / "in-the-way"), "x");
  EXPECT_EQ(read_file(path.string() + ".damaged-4"), "{");
}

TEST(SetLibraryUpdate, AFileReplacedWhileTheDamagedOneIsReadStaysInPlace) {
  TempDir dir;
  const fs::path path = dir / "manager" / "sets.json";
  const fs::path aside = path.string() + ".damaged";
  // Damaged only by its last byte, so that finding out takes the whole parse.
  std::string bad = R"({"version":1,"x":[0)";
  while (bad.size() + 8 < kMaxSetsFileBytes) bad += ",0";
  bad += "]}x";
  const std::string good = library_with(kSet);
  // Another program puts a good file in place at some moment of the load: before the
  // read, during the parse or after the damaged file went aside. It is never moved aside.
  for (int delay_ms : {0, 1, 3, 6, 10, 20, 40}) {
    write_file(path, bad);
    write_file(dir / "good.json", good);
    fs::remove(aside);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      fs::rename(dir / "good.json", path);
    });
    auto loaded = load_sets_for_update(path);
    other.join();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->sets.empty() || loaded->sets[0].id == "a1");
    ASSERT_TRUE(fs::exists(path)) << delay_ms << " ms";
    EXPECT_EQ(read_file(path), good) << delay_ms << " ms";
    if (fs::exists(aside)) {
      EXPECT_EQ(read_file(aside), bad) << delay_ms << " ms";
    }
  }
}

}  // namespace
}  // namespace velkaro::sets

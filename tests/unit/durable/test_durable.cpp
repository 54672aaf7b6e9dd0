/*
 * Exercises a JSON document kept as two copies, a main one and a second in another folder, with a
 * load that picks between them. Each folder has a saved_at.json index, and a copy's stamp is the
 * later of its index entry and its file time, so the tests write content first and set the file
 * time after. A load rewrites the losing or missing copy and keeps damaged ones aside under a new
 * name. Failures of the second copy or of an index reach only the log. Separate tests cover the
 * plain JSON reader, the folder lock and the activation record.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "durable/durable.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::entry_names;
using test::read_file;
using test::TempDir;
using test::write_file;

// A whole second in 2020, long enough ago that a file time equal to it was set on purpose and not
// left by the write itself.
constexpr double kPast = 1600000000.0;

// Call it after the content is written, since a write moves the file time to now. UTIME_OMIT
// leaves the access time as it was. A failed assertion ends only this helper, and the calling test
// goes on.
void set_mtime(const fs::path& path, std::time_t sec, long nsec = 0) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// EXPECT is used because a fatal assertion may only stand in a function returning void; if stat
// fails, the zeroed time is returned.
struct timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// An index that cannot be read becomes a null value, so the comparison in the test fails instead
// of an empty optional being dereferenced.
Json index_of(const fs::path& folder) {
  auto index = read_json_file(folder / "saved_at.json");
  return index ? *index : Json();
}

// The layout in which a load writes the copy it heals. A save keeps the text it was given, so the
// two can be told apart by their bytes.
std::string pretty(const Json& value) { return value.dump(2); }

class DurableTest : public ::testing::Test {
 protected:
  // Both folders exist from the start; a test that needs one missing or blocked removes it or
  // points a DurableFile of its own elsewhere.
  void SetUp() override {
    fs::create_directories(doc.folder);
    fs::create_directories(doc.copy_folder);
  }
  fs::path main_file() const { return doc.folder / doc.name; }
  fs::path copy_file() const { return doc.copy_folder / doc.name; }

  // Must stay above doc, whose paths are built from it when the members are initialised in order.
  TempDir dir;
  DurableFile doc{dir / "client/mods/configs", dir / "roaming", "config.json"};
};

// Two byte order marks in a row are skipped, but a file holding nothing else is no document. Text
// after the value, a cut document, a missing file and a folder all give nullopt, so a caller
// cannot tell these apart.
TEST(ReadJsonFile, SkipsByteOrderMarksAndFailsQuietly) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::optional<Json> want;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", Json{{"a", 1}}},
      {" [1, 2] \r\n", Json{1, 2}},
      {R"({"a":1,"a":2})", Json{{"a", 2}}},  // the last repeated key counts
      {"{} x", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
      {"{\"a\":", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.json", c.bytes);
    EXPECT_EQ(read_json_file(dir / "f.json"), c.want) << c.bytes;
  }
  EXPECT_EQ(read_json_file(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(read_json_file(dir.path()), std::nullopt);
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(dir / "f.json", kind);
    EXPECT_EQ(read_json_file(dir / "f.json"), std::nullopt) << test::hostile_name(kind);
  }
}

// The oversized file is written after the save, so its file time does not make it the older one.
// It loses because it is one byte over what may be read, whatever its stamp.
TEST_F(DurableTest, AMainCopyOverTheLimitLosesToTheCopy) {
  ASSERT_TRUE(save_durable(doc, R"({"a":1})"));
  // Sparse: it claims more than any document and holds nothing.
  test::write_sparse_file(main_file(), fsx::kDocumentReadLimit + 1);
  EXPECT_EQ(load_durable(doc), Json({{"a", 1}}));
  EXPECT_EQ(Json::parse(test::read_file(main_file())), Json({{"a", 1}}));  // healed
}

TEST_F(DurableTest, WriteSetsTimeAndIndexInTheFixedLayout) {
  std::time_t before = std::time(nullptr);
  // "b.json" is written first yet listed second below, because the index keeps its keys sorted.
  // The stamp stays a float in the text, 5.0 and not 5.
  ASSERT_TRUE(write_durable_file(doc.folder, "b.json", "{}", 5.0));
  // A quarter of a second is exact in binary, so the index can be compared as text and the file
  // time as exactly 250000000 ns.
  ASSERT_TRUE(write_durable_file(doc.folder, "a.json", "[]", kPast + 0.25));
  EXPECT_EQ(read_file(doc.folder / "saved_at.json"),
            "{\n  \"files\": {\n    \"a.json\": 1600000000.25,\n    \"b.json\": 5.0\n  },\n"
            "  \"version\": 1\n}");
  auto a = mtime_of(doc.folder / "a.json");
  EXPECT_EQ(a.tv_sec, 1600000000);
  EXPECT_EQ(a.tv_nsec, 250000000);
  struct stat st {};
  ASSERT_EQ(::stat((doc.folder / "a.json").c_str(), &st), 0);
  // The second of slack allows for file times that come from a coarser clock than std::time and
  // may lag slightly behind it.
  EXPECT_GE(st.st_atim.tv_sec, before - 1);  // the access time is left alone
  EXPECT_EQ(mtime_of(doc.folder / "b.json").tv_sec, 5);

  // Nanoseconds are cut to 100 ns steps.
  ASSERT_TRUE(write_durable_file(doc.folder, "c.json", "{}", 1000.0000001234));
  // The fraction is 123.4 ns, which leaves one whole step of 100 ns. Doubles near 1000 lie about
  // 1e-13 s apart, far too close to shift the result.
  auto c = mtime_of(doc.folder / "c.json");
  EXPECT_EQ(c.tv_sec, 1000);
  EXPECT_EQ(c.tv_nsec, 100);
}

// The file keeps the time of its writing in each case, while the index still records the stamp.
// NaN and infinity have no JSON form and are stored as null. 1e300 is positive and finite but far
// beyond what a file time can hold, so it is only indexed.
TEST_F(DurableTest, NoTimeIsSetWithoutAPositiveFiniteStamp) {
  struct Case {
    double saved_at;
    Json indexed;
  } cases[] = {
      {0.0, 0.0},
      {-3.0, -3.0},
      {std::nan(""), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {1e300, 1e300},
  };
  for (const auto& c : cases) {
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(write_durable_file(doc.folder, doc.name, "{}", c.saved_at)) << c.saved_at;
    EXPECT_GE(mtime_of(main_file()).tv_sec, before - 1) << c.saved_at;
    EXPECT_EQ(index_of(doc.folder)["files"][doc.name], c.indexed) << c.saved_at;
  }
}

// The index is planted before each save, which merges its own entry in: the first case keeps
// old.json at 1.5 beside config.json at 9.0. Text that does not parse, or an array, offers nothing
// to merge with, so only the new entry remains.
TEST_F(DurableTest, ExistingIndexIsUpdatedOrStartedAfresh) {
  struct Case {
    std::string index;
    Json want;
  } cases[] = {
      // Other members stay; "version" is always 1.
      {R"({"other":true,"files":{"old.json":1.5},"version":7})",
       Json{{"other", true}, {"files", {{"old.json", 1.5}, {"config.json", 9.0}}}, {"version", 1}}},
      // "files" that is not an object records nothing.
      {R"({"files":3})", Json{{"files", 3}, {"version", 1}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"files\":{\"old.json\":2}}",
       Json{{"files", {{"old.json", 2}, {"config.json", 9.0}}}, {"version", 1}}},
      {"not json", Json{{"files", {{"config.json", 9.0}}}, {"version", 1}}},
      {"[1]", Json{{"files", {{"config.json", 9.0}}}, {"version", 1}}},
      {"{}", Json{{"files", {{"config.json", 9.0}}}, {"version", 1}}},
  };
  for (const auto& c : cases) {
    write_file(doc.folder / "saved_at.json", c.index);
    ASSERT_TRUE(write_durable_file(doc.folder, doc.name, "{}", 9.0)) << c.index;
    EXPECT_EQ(index_of(doc.folder), c.want) << c.index;
  }
}

// The document stands once its file is written; the index only tells a later load which copy
// is newer, so its failure is logged and the save answers ok.
TEST_F(DurableTest, IndexWriteFailureIsWarnedAndTheSaveStands) {
  // This turns saved_at.json into a folder with something in it, which no index file can replace.
  write_file(doc.folder / "saved_at.json/blocker", "x");
  TempDir logs;
  init_logging({.logs_dir = logs.path(), .to_stdout = false});
  auto r = write_durable_file(doc.folder, doc.name, "{\"a\":1}", kPast);
  // Logging ends before the log is read, so that no line is still waiting to be written.
  shutdown_logging();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(main_file()), "{\"a\":1}");
  std::string log = read_file(logs / "manager.log");
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("saved_at.json: "), std::string::npos) << log;
}

TEST_F(DurableTest, SavedAtTakesTheLaterOfIndexAndFileTime) {
  // With neither a file nor an index there is no stamp, which is told as 0 and not as an error.
  EXPECT_EQ(durable_saved_at(doc.folder, doc.name), 0.0);
  ASSERT_TRUE(write_durable_file(doc.folder, doc.name, "{}", kPast));
  EXPECT_DOUBLE_EQ(durable_saved_at(doc.folder, doc.name), kPast);

  set_mtime(main_file(), 1700000000);  // edited by hand later
  EXPECT_DOUBLE_EQ(durable_saved_at(doc.folder, doc.name), 1700000000.0);

  set_mtime(main_file(), 100);  // older file, the index wins
  EXPECT_DOUBLE_EQ(durable_saved_at(doc.folder, doc.name), kPast);

  // The file time is still 100 from the step above, so that is what remains once the quoted number
  // is ignored.
  write_file(doc.folder / "saved_at.json", R"({"files":{"config.json":"1e12"}})");
  EXPECT_DOUBLE_EQ(durable_saved_at(doc.folder, doc.name), 100.0);  // a text is no number

  write_file(doc.folder / "saved_at.json", "{}");
  // One day before 1970. With no index entry either, the negative time is raised to 0 and not
  // returned as it is.
  set_mtime(main_file(), -86400);
  EXPECT_EQ(durable_saved_at(doc.folder, doc.name), 0.0);
}

TEST_F(DurableTest, SaveWritesBothCopiesWithOneStamp) {
  double before = fsx::now_unix_seconds();
  ASSERT_TRUE(save_durable(doc, R"({"b":1,"a":[true]})"));
  // The text is stored byte for byte: "b" stays ahead of "a", where writing out the parsed value
  // would have sorted them.
  EXPECT_EQ(read_file(main_file()), R"({"b":1,"a":[true]})");
  EXPECT_EQ(read_file(copy_file()), R"({"b":1,"a":[true]})");
  Json m = index_of(doc.folder)["files"][doc.name];
  Json c = index_of(doc.copy_folder)["files"][doc.name];
  ASSERT_TRUE(m.is_number_float());
  // The stamp is taken once for both copies. Two readings of the clock could make one copy look
  // newer and cause a needless rewrite on the next load.
  EXPECT_EQ(m, c);
  EXPECT_GE(m.get<double>(), before - 1e-6);
  // File times are cut to 100 ns and doubles of this size lie about 240 ns apart, so the two can
  // only agree to about a microsecond.
  EXPECT_NEAR(fsx::unix_seconds(mtime_of(main_file())), m.get<double>(), 1e-6);
  EXPECT_NEAR(fsx::unix_seconds(mtime_of(copy_file())), m.get<double>(), 1e-6);
}

TEST_F(DurableTest, SaveFailsOnTheMainCopyAndShrugsOffTheSecond) {
  TempDir logs;
  init_logging({.logs_dir = logs.path(), .to_stdout = false});

  // The copy's folder path is taken by a plain file, so the second write cannot succeed. The save
  // still answers ok because the main copy was written.
  DurableFile blocked_copy{doc.folder, dir / "copy-blocker", doc.name};
  write_file(dir / "copy-blocker", "a file where a folder must go");
  EXPECT_TRUE(save_durable(blocked_copy, "{}"));
  EXPECT_EQ(read_file(main_file()), "{}");

  DurableFile blocked_main{dir / "main-blocker", doc.copy_folder, doc.name};
  write_file(dir / "main-blocker", "x");
  auto r = save_durable(blocked_main, "{}");
  // Here the main copy fails, and the save gives up before it touches the second one. Not even an
  // index appears there, so the copy never gets ahead of the main file.
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ErrorCode::Io);
  EXPECT_TRUE(entry_names(doc.copy_folder).empty());

  shutdown_logging();
  std::string log = read_file(logs / "manager.log");
  EXPECT_NE(log.find("[velkaro_manager_lib::durable][WARN] durable copy of config.json: "),
            std::string::npos)
      << log;
}

TEST_F(DurableTest, LoadOfNothingWritesNothing) {
  EXPECT_EQ(load_durable(doc), std::nullopt);
  // A damaged main file with no second copy leaves nothing to heal from, so the copy folder stays
  // empty, without even an index.
  write_file(main_file(), "not json");
  EXPECT_EQ(load_durable(doc), std::nullopt);
  EXPECT_TRUE(entry_names(doc.copy_folder).empty());
}

TEST_F(DurableTest, DeletedMainIsHealedWithTheCopysStamp) {
  ASSERT_TRUE(save_durable(doc, R"({"z":1,"a":2})"));
  // Read before the main file is removed, to compare with the stamp that the healed file receives.
  double stamp = durable_saved_at(doc.copy_folder, doc.name);
  fs::remove(main_file());

  EXPECT_EQ(load_durable(doc), (Json{{"z", 1}, {"a", 2}}));
  // The load writes the parsed value, not the copy's bytes: the keys come out sorted and indented
  // although the save had "z" first on a single line.
  EXPECT_EQ(read_file(main_file()), "{\n  \"a\": 2,\n  \"z\": 1\n}");
  // The heal passes on the old stamp. With the time of the heal instead, the restored file would
  // look newer than the copy it came from.
  EXPECT_NEAR(durable_saved_at(doc.folder, doc.name), stamp, 1e-6);
  EXPECT_NEAR(fsx::unix_seconds(mtime_of(main_file())), stamp, 1e-6);
}

// The whole tree above the main file is gone, so the load answers from the copy and skips the
// heal. A missing copy folder is treated differently and is created.
TEST_F(DurableTest, MissingMainFolderIsNeverCreated) {
  ASSERT_TRUE(save_durable(doc, R"({"a":1})"));
  fs::remove_all(dir / "client");
  EXPECT_EQ(load_durable(doc), (Json{{"a", 1}}));
  EXPECT_FALSE(fs::exists(dir / "client"));
}

TEST_F(DurableTest, DamagedMainIsReplacedByTheCopy) {
  ASSERT_TRUE(save_durable(doc, R"({"a":1})"));
  write_file(main_file(), "{broken");
  set_mtime(main_file(), 1900000000);  // even a newer damaged file loses
  EXPECT_EQ(load_durable(doc), (Json{{"a", 1}}));
  EXPECT_EQ(read_json_file(main_file()), (Json{{"a", 1}}));
  // What it held is kept; a second damaged one beside it, never over it.
  EXPECT_EQ(read_file(doc.folder / "config.json.damaged"), "{broken");
  // The load above had healed the main file, so it is damaged once more to meet a name that is
  // already taken; the next one gets the suffix "-1".
  write_file(main_file(), "{broken again");
  set_mtime(main_file(), 1900000000);
  EXPECT_EQ(load_durable(doc), (Json{{"a", 1}}));
  EXPECT_EQ(read_file(doc.folder / "config.json.damaged"), "{broken");
  EXPECT_EQ(read_file(doc.folder / "config.json.damaged-1"), "{broken again");
}

// Neither copy reads: the load answers none, each damaged copy kept aside as it is read
// (a copy too large to read is one too); a save straight over a damaged copy keeps it too.
TEST_F(DurableTest, BothCopiesDamagedAreKeptAsideBeforeAnythingReplacesThem) {
  write_file(main_file(), "garbage");
  test::write_sparse_file(copy_file(), fsx::kDocumentReadLimit + 1);
  EXPECT_EQ(load_durable(doc), std::nullopt);
  EXPECT_EQ(read_file(doc.folder / "config.json.damaged"), "garbage");
  EXPECT_EQ(fs::file_size(doc.copy_folder / "config.json.damaged"), fsx::kDocumentReadLimit + 1);
  // The load has moved both files away by now, so this save finds two empty places and sets
  // nothing aside.
  ASSERT_TRUE(save_durable(doc, R"({"b":2})"));
  EXPECT_EQ(read_json_file(main_file()), (Json{{"b", 2}}));
  EXPECT_EQ(read_json_file(copy_file()), (Json{{"b", 2}}));
  // Only the second copy is damaged this time. Its first damaged file still holds the plain name,
  // so this one becomes "-1", while the readable main file leaves no such trace.
  write_file(copy_file(), "{cut");
  ASSERT_TRUE(save_durable(doc, R"({"b":3})"));
  EXPECT_EQ(read_file(doc.copy_folder / "config.json.damaged-1"), "{cut");
  // Readable copies are only replaced.
  EXPECT_FALSE(fs::exists(doc.folder / "config.json.damaged-1"));
  EXPECT_EQ(read_json_file(copy_file()), (Json{{"b", 3}}));
}

// A newer copy that parses but is no document of its kind never wins: it is kept aside,
// and the other copy heals it, where it had emptied both.
TEST_F(DurableTest, ACopyOfAnotherKindIsKeptAsideAndLoses) {
  // The test for the document's kind is set before the first save, so saves and loads below both
  // run with it.
  doc.readable = [](const Json& value) { return value.is_object() && value.contains("profiles"); };
  ASSERT_TRUE(save_durable(doc, R"({"profiles":[1,2,3]})"));
  write_file(copy_file(), R"({"linked":true})");
  // This lies in 2030, ahead of the stamp the save has just taken. By time alone the copy would
  // win, so only the kind test can make it lose.
  set_mtime(copy_file(), 1900000000);
  EXPECT_EQ(load_durable(doc), (Json{{"profiles", {1, 2, 3}}}));
  EXPECT_EQ(read_json_file(main_file()), (Json{{"profiles", {1, 2, 3}}}));
  EXPECT_EQ(read_json_file(copy_file()), (Json{{"profiles", {1, 2, 3}}}));
  EXPECT_EQ(read_file(doc.copy_folder / "config.json.damaged"), R"({"linked":true})");
}

// The copies' lock is never taken through a link, and an entry that cannot carry it
// fails the change instead of letting it run unlocked.
TEST(CopiesLock, ALinkGoesAndAnEntryThatCannotBeLockedFails) {
  TempDir dir;
  const fs::path roaming = dir / "roaming";
  fs::create_directories(roaming);
  write_file(dir / "elsewhere.lock", "theirs");
  fs::create_symlink(dir / "elsewhere.lock", roaming / "copies.lock");
  {
    // The link is replaced by an entry of the folder's own, and the file it pointed to keeps its
    // content. The braces release this lock before the next part takes the same name.
    auto lock = lock_copies(roaming, std::chrono::milliseconds(100));
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(fs::is_symlink(roaming / "copies.lock"));
    EXPECT_EQ(read_file(dir / "elsewhere.lock"), "theirs");
  }
  // A socket cannot be opened, so nothing can be locked on it.
  fs::remove(roaming / "copies.lock");
  // Binding a Unix socket creates an entry of that type at the path, and open fails on it. The
  // entry outlives the descriptor, so nothing else needs to hold it.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = (roaming / "copies.lock").native();
  // Checked before the copy, because sun_path is a short fixed array. A strictly smaller size also
  // leaves a zero byte at the end, as the address was zeroed.
  ASSERT_LT(name.size(), sizeof(address.sun_path));
  std::copy(name.begin(), name.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto refused = lock_copies(roaming, std::chrono::milliseconds(100));
  ::close(sock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Io);
}

// The roaming activation record is never read through a link, and an entry in its place
// that is no file is kept aside: the profile commands that settle it go on.
TEST(RoamingActivation, ALinkOrAFolderInTheRecordsPlaceIsKeptAsideUnread) {
  TempDir dir;
  const fs::path roaming = dir / "roaming";
  fs::create_directories(roaming);
  write_file(roaming / "profiles.json", R"({"profiles":[]})");
  // The record carries a stamp far ahead and a profiles.json of its own, so applying it would show
  // as a change in the real profiles.json.
  const std::string foreign =
      R"({"version":1,"savedAt":99999999999,"documents":{"profiles.json":"{\"linked\":true}"}})";
  write_file(dir / "foreign.json", foreign);
  fs::create_symlink(dir / "foreign.json", roaming / "profile-activation.json");
  ASSERT_TRUE(settle_roaming_activation(roaming));
  EXPECT_EQ(read_file(roaming / "profiles.json"), R"({"profiles":[]})");
  EXPECT_EQ(read_file(dir / "foreign.json"), foreign);
  // symlink_status looks at the entry itself. Plain exists would follow a link and could report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(roaming / "profile-activation.json")));

  // A folder with content cannot simply be replaced by a file. It is moved whole, and as "-1",
  // since the link already took the plain name.
  fs::create_directories(roaming / "profile-activation.json" / "inside");
  ASSERT_TRUE(settle_roaming_activation(roaming));
  EXPECT_FALSE(fs::exists(fs::symlink_status(roaming / "profile-activation.json")));
  EXPECT_TRUE(fs::is_symlink(roaming / "profile-activation.json.damaged"));
  EXPECT_TRUE(fs::exists(roaming / "profile-activation.json.damaged-1" / "inside"));
  EXPECT_EQ(read_file(roaming / "profiles.json"), R"({"profiles":[]})");
}

TEST_F(DurableTest, HandEditedMainWinsAndRewritesTheCopy) {
  ASSERT_TRUE(write_durable_file(doc.folder, doc.name, R"({"v":1})", kPast));
  ASSERT_TRUE(write_durable_file(doc.copy_folder, doc.name, R"({"v":1})", kPast));
  // The edit goes past the index, which still says kPast. Only the file time, 100 seconds later,
  // makes this copy the newer one.
  write_file(main_file(), R"({"v":2,"added":true})");
  set_mtime(main_file(), 1600000100);

  EXPECT_EQ(load_durable(doc), (Json{{"v", 2}, {"added", true}}));
  EXPECT_EQ(read_file(copy_file()), pretty(Json{{"v", 2}, {"added", true}}));
  EXPECT_DOUBLE_EQ(durable_saved_at(doc.copy_folder, doc.name), 1600000100.0);
  // Both now compare as one save: the next load writes nothing.
  write_file(copy_file(), "[\"untouched\"]");
  // Writing has just moved the file time to now, which would make this copy win. Setting it back
  // restores the tie with the main file.
  set_mtime(copy_file(), 1600000100);
  EXPECT_EQ(load_durable(doc), (Json{{"v", 2}, {"added", true}}));
  EXPECT_EQ(read_file(copy_file()), "[\"untouched\"]");
}

// Within the limit, earlier or later, the main copy wins and neither file is rewritten even though
// their contents differ. At 0.02 s the second copy is really newer and replaces the main one.
TEST_F(DurableTest, StampsWithinOneHundredthOfASecondAreOneSave) {
  struct Case {
    double copy_offset;
    Json want;
    bool main_rewritten;
  } cases[] = {
      {0.005, Json{{"from", "main"}}, false},
      {-0.005, Json{{"from", "main"}}, false},
      {0.02, Json{{"from", "copy"}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_durable_file(doc.folder, doc.name, R"({"from":"main"})", kPast));
    ASSERT_TRUE(
        write_durable_file(doc.copy_folder, doc.name, R"({"from":"copy"})", kPast + c.copy_offset));
    EXPECT_EQ(load_durable(doc), c.want) << c.copy_offset;
    EXPECT_EQ(read_file(copy_file()), R"({"from":"copy"})") << c.copy_offset;
    // The heal writes the indented form, so any difference from the original text shows that a
    // rewrite took place.
    EXPECT_EQ(read_file(main_file()) != R"({"from":"main"})", c.main_rewritten) << c.copy_offset;
  }
}

TEST_F(DurableTest, MainWithoutStampIsNeverCopied) {
  // No index entry and a file time before 1970: the stamp is 0.
  write_file(main_file(), R"({"a":1})");
  set_mtime(main_file(), -1000);
  // The document is still returned, but a save without a stamp has nothing to pass on, so no copy
  // is made even though one is missing.
  EXPECT_EQ(load_durable(doc), (Json{{"a", 1}}));
  EXPECT_TRUE(entry_names(doc.copy_folder).empty());

  // Any readable copy stamped later than 0.01 s wins over it.
  ASSERT_TRUE(write_durable_file(doc.copy_folder, doc.name, R"({"a":2})", 0.5));
  EXPECT_EQ(load_durable(doc), (Json{{"a", 2}}));
  EXPECT_EQ(read_json_file(main_file()), (Json{{"a", 2}}));
}

TEST_F(DurableTest, MissingCopyIsWrittenInANewCopyFolder) {
  // Neither level of "new/roaming" exists yet; the load has to create both.
  DurableFile fresh{doc.folder, dir / "new/roaming", doc.name};
  ASSERT_TRUE(write_durable_file(doc.folder, doc.name, R"({"a":1})", kPast));
  EXPECT_EQ(load_durable(fresh), (Json{{"a", 1}}));
  EXPECT_EQ(read_file(fresh.copy_folder / doc.name), pretty(Json{{"a", 1}}));
  // The new copy takes the stamp of the main file, so the next load sees one save and leaves both
  // alone.
  EXPECT_DOUBLE_EQ(durable_saved_at(fresh.copy_folder, doc.name), kPast);
}

TEST_F(DurableTest, FailedHealIsLoggedAndTheWinnerStillReturned) {
  TempDir logs;
  init_logging({.logs_dir = logs.path(), .to_stdout = false});
  ASSERT_TRUE(write_durable_file(doc.folder, doc.name, R"({"a":1})", kPast));
  // A folder in the copy's place would be kept aside; a file in its folder's place stays.
  fs::remove_all(doc.copy_folder);
  write_file(doc.copy_folder, "a file where the copy's folder must be");
  // The copy counts as missing, so the load tries to write it. That it cannot do so is no reason
  // to withhold the document.
  EXPECT_EQ(load_durable(doc), (Json{{"a", 1}}));
  shutdown_logging();
  std::string log = read_file(logs / "manager.log");
  EXPECT_NE(log.find("[WARN] restore config.json in " + doc.copy_folder.string() + ": "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velkaro

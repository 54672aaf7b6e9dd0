/*
 * Builds a temporary manager and game client on disk, has the log archive written from them, then
 * reads the zip back with libzip and compares it with literal expectations. The fixture points the
 * home and Wine variables into its temporary folder, and tests register a client by setting the
 * manual client list in memory. read_archive turns the finished zip into plain entries, which
 * names_of checks for order and entry for content. The cases cover what goes in, what is redacted
 * or left out, and what happens when the target path is already taken.
 */
#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "diagnostics/log_archive.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "state/settings.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::ScopedEnv;
using test::write_file;

// One zip entry copied out whole, so the checks can run after the archive is closed.
struct Entry {
  std::string name;
  std::string bytes;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;
};

// Throws instead of asserting, because the fatal gtest assertions need a function that returns
// void; gtest reports the exception as a failure of the running test.
std::vector<Entry> read_archive(const fs::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) throw std::runtime_error("not a zip archive: " + path.native());
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    // libzip counts entries with a signed type but takes unsigned indexes; the loop starts at 0,
    // so the cast cannot change the value.
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(zip, index, 0, &st);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    // The meaning of the attributes depends on the system that is recorded with them, so both are
    // kept.
    zip_file_get_external_attributes(zip, index, 0, &e.opsys, &e.attributes);
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    e.bytes.resize(st.size);
    // An empty entry has nothing to read and leaves bytes empty.
    if (st.size > 0) zip_fread(file, e.bytes.data(), st.size);
    zip_fclose(file);
    entries.push_back(std::move(e));
  }
  zip_close(zip);
  return entries;
}

// Keeps the order of the archive, which the tests compare as part of the result.
std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The reference points into the caller's vector, so it is valid only as long as that vector is. A
// missing name throws, which ends the test at the entry that is absent.
const Entry& entry(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no entry " + name);
}

// The members depend on their order: the manager reference, the environment values and the logs
// path are all initialised from fixture, so it must stay first.
struct LogArchiveTest : ::testing::Test {
  std::unique_ptr<test::TestManager> fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  // These three variables lead into the temporary folder, so a lookup that goes by them cannot
  // reach the real user's files.
  ScopedEnv wine_prefix{"WINEPREFIX", (fixture->dir / "no-prefix").native()};
  ScopedEnv home{"HOME", (fixture->dir / "home").native()};
  ScopedEnv config{"XDG_CONFIG_HOME", (fixture->dir / "home" / ".config").native()};
  fs::path logs = logs_dir(manager.state_root);
};

TEST_F(LogArchiveTest, EntriesInTheirOrderWithTheirRules) {
  write_file(logs / "manager.log", "log line\n");
  // The limit is inclusive: a file of exactly kMaxArchivedFileBytes goes in, and one byte more
  // keeps over.log out.
  write_file(logs / "exact.log", std::string(kMaxArchivedFileBytes, 'x'));
  write_file(logs / "over.log", std::string(kMaxArchivedFileBytes + 1, 'y'));
  fs::create_directories(logs / "folder");
  // The link is left out although its target is a regular log that is archived under its own name.
  fs::create_symlink(logs / "manager.log", logs / "link.log");
  ASSERT_TRUE(save_settings(settings_path(manager.roaming_root), ManagerSettings{}));

  fs::path client = fixture->dir / "Tanki";
  test::write_client_folder(client);
  write_file(client / "python.log", "python");
  // Five bytes, which the listing below must show as "(5 B)"; the sub folder beside it must not be
  // listed.
  write_file(client / "mods" / "1.35.0.1" / "velkaro.hangar_1.mtmod", "12345");
  fs::create_directories(client / "mods" / "1.35.0.1" / "sub");
  fs::path configs = modpack_config_dir(client);
  // Starts with a UTF-8 byte order mark and has unsorted keys, with private ones at the top level,
  // in a nested object and inside an array.
  write_file(configs / "config.json",
             "\xEF\xBB\xBF{\"z\":1,\"bind_code\":\"SECRET\",\"server_url\":\"\",\"nested\":{\"send_stats\":\"yes\","
             "\"bind_code\":\"DEEP\",\"keep\":\"k\"},\"list\":[{\"settings_include_x\":\"v\"}],\"a\":true}");
  write_file(configs / "components.json", "not json at all");
  write_file(configs / "profiles.json",
             R"({"profiles":[{"data":{"config":{"upload_replays":"x","bind_code":5,"plain":"p","send_ids":[1,2],)"
             R"("share_settings":false,"server_url":null,"settings_target":{"host":"h"}}}}]})");
  test::ClientStateFixture state(manager.state_root, client);
  state.write_client_ini();
  state.park("velkaro.off_1.mtmod", "abc");
  manager.settings.value.manual_clients = {client};

  // Nothing in this test creates the out folder, so the writer has to.
  fs::path archive = fixture->dir / "out" / "logs.zip";
  ASSERT_TRUE(write_log_archive(manager, archive));
  auto entries = read_archive(archive);
  std::string p = "clients/" + client_key(client);
  EXPECT_EQ(names_of(entries)[0].substr(0, 8), "manager/");
  std::vector<std::string> names = names_of(entries);
  // The two logs may come in either order, so they are sorted before comparing; the nine entries
  // after them must match in sequence.
  std::vector<std::string> manager_logs(names.begin(), names.begin() + 2);
  std::sort(manager_logs.begin(), manager_logs.end());
  EXPECT_EQ(manager_logs, (std::vector<std::string>{"manager/exact.log", "manager/manager.log"}));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
            (std::vector<std::string>{"manager/settings.json", p + "/client.txt", p + "/listing.txt", p + "/python.log",
                                      p + "/version.xml", p + "/configs/config.json", p + "/configs/components.json",
                                      p + "/configs/profiles.json", p + "/state/client.ini"}));

  // Midnight on 1 January 1980 in local time, the earliest a zip's DOS timestamp can express:
  // tm_year counts from 1900 and tm_mon stays 0. The -1 lets mktime work out daylight saving
  // itself.
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, std::mktime(&epoch)) << e.name;
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    // For Unix entries the upper 16 bits hold the file mode: 0100000 marks a regular file and 0644
    // gives its permissions.
    EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
  }
  EXPECT_EQ(entry(entries, "manager/exact.log").bytes.size(), kMaxArchivedFileBytes);
  EXPECT_EQ(entry(entries, p + "/client.txt").bytes, client.native() + "\n1.35.0.1\n");
  // Every section ends with a blank line, and res_mods, having no files, is just its heading.
  EXPECT_EQ(entry(entries, p + "/listing.txt").bytes,
            "mods: " + (client / "mods" / "1.35.0.1").native() + "\n  velkaro.hangar_1.mtmod (5 B)\n" +
                "res_mods: " + (client / "res_mods" / "1.35.0.1").native() + "\n\n" +
                "disabled: " + (state.dir() / "disabled").native() + "\n  velkaro.off_1.mtmod (3 B)\n");
  // Private keys are redacted wherever they are; the document is rewritten with sorted keys.
  EXPECT_EQ(entry(entries, p + "/configs/config.json").bytes,
            "{\n  \"a\": true,\n  \"bind_code\": \"<redacted>\",\n  \"list\": [\n    {\n"
            "      \"settings_include_x\": \"<redacted>\"\n    }\n  ],\n  \"nested\": {\n"
            "    \"bind_code\": \"<redacted>\",\n    \"keep\": \"k\",\n    \"send_stats\": \"<redacted>\"\n  },\n"
            "  \"server_url\": \"\",\n  \"z\": 1\n}");
  // A document that does not parse could hide a private key: it is left out behind a marker.
  EXPECT_EQ(entry(entries, p + "/configs/components.json").bytes, kUnredactableDocument);
  // A private key's value of any type is redacted whole; null, like the empty text, stays.
  Json profiles = Json::parse(entry(entries, p + "/configs/profiles.json").bytes);
  // Numbers, arrays, false and objects all become the same text, so the nested host disappears
  // with its parent. Comparing parsed values leaves layout and key order out of this check.
  EXPECT_EQ(profiles["profiles"][0]["data"]["config"], Json::parse(R"({"upload_replays":"<redacted>",
      "bind_code":"<redacted>","plain":"p","send_ids":"<redacted>","share_settings":"<redacted>",
      "server_url":null,"settings_target":"<redacted>"})"));
}

// The records that settling refused and kept aside go in beside the client's state, for
// support; nothing else of the state folder does.
TEST_F(LogArchiveTest, RefusedRecordsKeptAsideGoIn) {
  fs::path client = fixture->dir / "Tanki";
  test::write_client_folder(client);
  test::ClientStateFixture state(manager.state_root, client);
  state.write_client_ini();
  write_file(state.dir() / "work.vrk-record.vrk-damaged", "velkaro-work 1\nwhat is this\n");
  write_file(state.dir() / "snapshot.vrk-record-1.vrk-damaged", "garbage");
  // A record still under its live name must stay out. Sorted in with the others it would land just
  // before its damaged namesake and push client.ini out of the last three names checked below.
  write_file(state.dir() / "work.vrk-record", "velkaro-work 1\n");
  manager.settings.value.manual_clients = {client};

  fs::path archive = fixture->dir / "out" / "logs.zip";
  ASSERT_TRUE(write_log_archive(manager, archive));
  auto entries = read_archive(archive);
  std::string p = "clients/" + client_key(client) + "/state/";
  std::vector<std::string> names = names_of(entries);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{p + "client.ini", p + "snapshot.vrk-record-1.vrk-damaged",
                                      p + "work.vrk-record.vrk-damaged"}));
  // The damaged record is carried over byte for byte, including the line that makes no sense.
  EXPECT_EQ(entry(entries, p + "work.vrk-record.vrk-damaged").bytes, "velkaro-work 1\nwhat is this\n");
}

TEST_F(LogArchiveTest, SpecialAndOversizedFilesAreLeftOutWithoutWaiting) {
  write_file(logs / "manager.log", "log line\n");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a careless read would hang the test.
  ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0644), 0);
  fs::create_directories(manager.roaming_root / "manager");
  // /dev/zero never ends, so reading the settings through this link up to end of file would not
  // finish.
  fs::create_symlink("/dev/zero", settings_path(manager.roaming_root));
  {
    // Sparse: it claims far more than the limit and holds nothing.
    std::ofstream(logs / "sparse.log").close();
    // 200 shifted left by 30 is 200 GiB of apparent size, taking almost no disk space.
    fs::resize_file(logs / "sparse.log", std::uintmax_t{200} << 30);
  }
  fs::path archive = fixture->dir / "special.zip";
  ASSERT_TRUE(write_log_archive(manager, archive));
  EXPECT_EQ(names_of(read_archive(archive)), (std::vector<std::string>{"manager/manager.log"}));
}

TEST_F(LogArchiveTest, AClientWithoutFoldersAndNoClients) {
  fs::path archive = fixture->dir / "a.zip";
  // Nothing to archive at all is still an archive.
  ASSERT_TRUE(write_log_archive(manager, archive));
  EXPECT_TRUE(read_archive(archive).empty());

  write_file(logs / "manager.log", "x");
  ASSERT_TRUE(write_log_archive(manager, archive));  // the same name again: overwritten
  EXPECT_EQ(names_of(read_archive(archive)), (std::vector<std::string>{"manager/manager.log"}));

  fs::path bare = fixture->dir / "Bare";
  // A client without its executable still gets its path, listing and version entries; there is no
  // python.log, config or state entry to add.
  test::write_client_folder(bare, {.tanki_exe = false});
  manager.settings.value.manual_clients = {bare};
  ASSERT_TRUE(write_log_archive(manager, archive));
  auto entries = read_archive(archive);
  std::string p = "clients/" + client_key(bare);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"manager/manager.log", p + "/client.txt", p + "/listing.txt", p + "/version.xml"}));
  // All three headings appear even with nothing to list under them.
  EXPECT_EQ(entry(entries, p + "/listing.txt").bytes,
            "mods: " + (bare / "mods" / "1.35.0.1").native() + "\n\nres_mods: " +
                (bare / "res_mods" / "1.35.0.1").native() + "\n\ndisabled: " +
                (client_state_dir(manager.state_root, bare) / "disabled").native() + "\n\n");
}

TEST_F(LogArchiveTest, AFileThatCannotBeWrittenFailsWithIo) {
  fs::path archive = fixture->dir / "blocked.zip";
  // A file cannot be renamed over or opened in place of a non-empty folder, so the write has to
  // fail.
  write_file(archive / "inside", "x");  // a non-empty folder where the archive goes
  auto written = write_log_archive(manager, archive);
  ASSERT_FALSE(written);
  EXPECT_EQ(error_code(written.error()), ErrorCode::Io);
}

// An entry found where the archive goes, a link to another file or a FIFO, is never
// written through nor waited on: the archive fails with "io" and the file stays whole.
TEST_F(LogArchiveTest, ALinkOrAFifoWhereTheArchiveGoesIsNotWrittenThrough) {
  write_file(logs / "manager.log", "log line\n");
  fs::path other = fixture->dir / "other.txt";
  write_file(other, "the user's own file\n");
  fs::path linked = fixture->dir / "linked.zip";
  fs::create_symlink(other, linked);
  fs::path fifo = fixture->dir / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opening the FIFO for writing would block for want of a reader. The other file is checked in
  // both rounds, though only the link leads to it.
  for (const fs::path& archive : {linked, fifo}) {
    auto written = write_log_archive(manager, archive);
    EXPECT_FALSE(written) << archive;
    if (!written) {
      EXPECT_EQ(error_code(written.error()), ErrorCode::Io);
    }
    EXPECT_EQ(test::read_file(other), "the user's own file\n") << archive;
  }
}

TEST_F(LogArchiveTest, CommandWritesToTheDesktop) {
  // Lies under the HOME set by the fixture, so the command's archive stays in the temporary
  // folder.
  fs::path desktop = fixture->dir / "home" / "Desktop";
  fs::create_directories(desktop);
  auto answer = call(manager, "collect_logs");
  ASSERT_TRUE(answer.ok) << answer.value;
  fs::path path = answer.value.get<std::string>();
  EXPECT_EQ(path.parent_path(), desktop);
  // The rest of the name is not checked here because it varies from run to run; the fixed time
  // below pins the whole format.
  EXPECT_TRUE(path.filename().native().starts_with("velkaro-logs-"));
  EXPECT_TRUE(fs::is_regular_file(path));

  // tm_year 125 is 2025 and tm_mon 0 is January, which must print as 01; the single-digit values
  // show that each field is padded to two digits.
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(log_archive_name(t), "velkaro-logs-20250102-030405.zip");
}

}  // namespace
}  // namespace velkaro

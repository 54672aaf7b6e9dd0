// The host started on files that claim far more than they hold: it answers, never aborts.
#include <gtest/gtest.h>

#include "fixtures/game_client_fixture.h"
#include "json/json_io.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(HostFileLimits, SparseSettingsLauncherRecordAndVersionFile) {
  TempDir dir;
  // The prefix stands in for a Windows drive: c_path turns Games\Tanki into a folder on disk, and
  // the launcher record names that same client by its Windows path.
  test::WinePrefixFixture prefix(dir / "prefix");
  fs::path client = prefix.c_path("Games\\Tanki");
  test::write_client_folder(client);
  prefix.write_launcher({"C:\\Games\\Tanki"});
  // Each claims 200 GiB: read on trust, any of them ends the process.
  test::write_sparse_file(dir / "roaming" / "manager" / "settings.json", std::uint64_t{200} << 30);
  // The shift is done in 64 bits, because 200 << 30 is 214748364800 and would overflow an int.
  test::write_sparse_file(prefix.program_data() / "Lesta" / "GameCenter" / "data" / "lgc_path.dat",
                          std::uint64_t{200} << 30);
  fs::path added = dir / "Added";
  test::write_client_folder(added);
  // The added folder is a complete client except for this file, so the refusal of request 3 can
  // only come from version.xml.
  test::write_sparse_file(added / "version.xml", std::uint64_t{200} << 30);

  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH};
  options.env = {{"VELKARO_STATE_ROOT", (dir / "state").string()},
                 {"VELKARO_ROAMING_ROOT", (dir / "roaming").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"WINEPREFIX", prefix.root().string()},
                 {"PROGRAMDATA", std::nullopt},
                 {"VELKARO_API_URL", "http://127.0.0.1:9"}};
  // One request per line. The path goes through Json so that any quote or backslash in it is
  // escaped.
  options.input = "{\"id\":1,\"cmd\":\"get_settings\"}\n"
                  "{\"id\":2,\"cmd\":\"list_clients\"}\n"
                  "{\"id\":3,\"cmd\":\"add_client\",\"args\":{\"path\":" +
                  Json(added.string()).dump() + "}}\n";
  auto result = test::run_child(options);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.err;

  // Keyed by id, so the checks don't depend on the order in which the answers arrive.
  std::map<int, Json> answers;
  for (const auto& line : test::split_lines(result.out)) {
    Json answer = Json::parse(line);
    answers[answer["id"].get<int>()] = answer;
  }
  // Counted before indexing: operator[] on a map would add a null entry for a missing id.
  ASSERT_EQ(answers.size(), 3u) << result.out;
  EXPECT_EQ(answers[1]["value"]["checkIntervalMinutes"], 30);  // the defaults
  ASSERT_EQ(answers[2]["ok"], true) << answers[2];
  // An oversized launcher file yields an empty list and not an error, although the client folder
  // exists.
  EXPECT_TRUE(answers[2]["value"]["clients"].empty()) << answers[2];
  EXPECT_EQ(answers[3]["ok"], false) << answers[3];  // not a client: its version.xml is unreadable
}

}  // namespace
}  // namespace velkaro

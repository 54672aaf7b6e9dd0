/*
 * Checks how installed clients are found through the launcher's records in a Wine prefix and
 * through folders added by hand. lgc_path.dat names the launcher folder, the preferences.xml there
 * lists the game folders, and each candidate is inspected before it is accepted. Launcher clients
 * come first and manual ones after them, with repeated folders dropped. The Discovery fixture
 * builds the prefix and points the environment at it, so a test has to write its records before it
 * calls discover.
 */
#include <gtest/gtest.h>

#include "clients/discovery.h"
#include "fixtures/game_client_fixture.h"
#include "state/open_client.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::WinePrefixFixture;

// The members depend on one another in this order: prefix lies inside dir, and wine_prefix needs
// the prefix's root. PROGRAMDATA is cleared so that the default location inside the prefix
// applies.
struct Discovery : ::testing::Test {
  TempDir dir;
  WinePrefixFixture prefix{dir / "prefix"};
  ScopedEnv wine_prefix{"WINEPREFIX", prefix.root().native()};
  ScopedEnv program_data{"PROGRAMDATA", std::nullopt};

  // Takes a path relative to drive C: in Windows form and returns the matching Linux folder, which
  // is the form discovery reports.
  fs::path add_client(std::string_view windows_relative, const test::ClientFiles& files = {}) {
    fs::path folder = prefix.c_path(windows_relative);
    test::write_client_folder(folder, files);
    return folder;
  }
  // The launcher location is worked out anew on each call, so a ScopedEnv set inside a test takes
  // effect.
  std::vector<GameClient> discover(const std::vector<fs::path>& manual = {}) {
    return discover_clients(default_launcher_location(), manual);
  }
};

// Keeps the order of the clients, so comparing the result checks order as well as content.
std::vector<fs::path> paths_of(const std::vector<GameClient>& clients) {
  std::vector<fs::path> out;
  for (const auto& c : clients) out.push_back(c.path);
  return out;
}

TEST_F(Discovery, LauncherRecordsInTheDefaultProgramData) {
  fs::path tanki = add_client("Games\\Tanki");
  fs::path test_client = add_client("Games\\Tanki_RPT", {.realm = "RPT"});
  // An empty first line, the path on the second followed by NUL characters.
  prefix.write_lgc_path("\r\nC:\\ProgramData\\Lesta\\GameCenter" + std::string(3, '\0') + "\r\nC:\\elsewhere\r\n");
  // The second entry and the selected game are spelled differently, in case and in the trailing
  // backslash, yet must lead to the same folder.
  prefix.write_preferences(prefix.launcher_folder(),
                           test::preferences_xml({"C:\\Games\\Tanki", "C:\\GAMES\\tanki_rpt\\"}, "C:\\Games\\Tanki_RPT"));

  auto clients = discover();
  // The clients come in the order of the working_dir entries.
  ASSERT_EQ(paths_of(clients), (std::vector<fs::path>{tanki, test_client}));
  EXPECT_EQ(clients[0].source, ClientSource::Lgc);
  EXPECT_FALSE(clients[0].preferred);
  // The record's letter case is mapped onto the real folder names, as Wine does.
  EXPECT_TRUE(clients[1].preferred);
  EXPECT_EQ(clients[1].branch, ClientBranch::CommonTest);
}

TEST_F(Discovery, ProgramDataFromTheEnvironment) {
  fs::path tanki = add_client("Games\\Tanki");
  fs::path data = prefix.c_path("Data");
  test::write_file(data / "Lesta" / "GameCenter" / "data" / "lgc_path.dat",
                   test::utf16le_with_bom("C:\\Launcher\\lgc.EXE"));
  // The record above names a program, lgc.EXE, rather than a folder, so preferences.xml is looked
  // for in the folder that would hold it. The capital letters in the extension do not matter.
  prefix.write_preferences(prefix.c_path("Launcher"), test::preferences_xml({"C:\\Games\\Tanki"}, std::nullopt));
  {
    // PROGRAMDATA may be a Windows path, which is mapped into the prefix, or a native Linux path,
    // as in the next block. Each inner ScopedEnv ends with its block.
    ScopedEnv env("PROGRAMDATA", "C:\\Data");
    EXPECT_EQ(paths_of(discover()), (std::vector<fs::path>{tanki}));
  }
  {
    ScopedEnv env("PROGRAMDATA", data.native());
    EXPECT_EQ(paths_of(discover()), (std::vector<fs::path>{tanki}));
  }
}

TEST_F(Discovery, UnusableRecordsGiveNoLauncherClients) {
  fs::path tanki = add_client("Games\\Tanki");
  std::string preferences = test::preferences_xml({"C:\\Games\\Tanki"}, std::nullopt);
  // The first line that is not blank decides. When it names a missing folder, the usable path on
  // the second line is not tried.
  struct Case {
    const char* label;
    std::optional<std::string> lgc_path;
    std::optional<std::string> preferences;
  } cases[] = {
      {"no lgc_path.dat", std::nullopt, preferences},
      {"a missing folder first", "C:\\Missing\r\nC:\\ProgramData\\Lesta\\GameCenter", preferences},
      {"only blank lines", "\r\n  \r\n", preferences},
      {"no preferences.xml", "C:\\ProgramData\\Lesta\\GameCenter", std::nullopt},
      {"broken preferences.xml", "C:\\ProgramData\\Lesta\\GameCenter", std::string("<protocol><working_dir>")},
  };
  for (const auto& c : cases) {
    // Removes the records of the previous row, since a row with no value for a file relies on that
    // file being absent.
    fs::remove_all(prefix.program_data());
    if (c.lgc_path) prefix.write_lgc_path(*c.lgc_path);
    if (c.preferences) prefix.write_preferences(prefix.launcher_folder(), *c.preferences);
    EXPECT_TRUE(discover().empty()) << c.label;
    // Unusable launcher records must not get in the way of a folder added by hand.
    EXPECT_EQ(paths_of(discover({tanki})), (std::vector<fs::path>{tanki})) << c.label;
  }
  fs::path lgc_path = lgc_path_file(default_launcher_location());
  for (auto kind : test::kHostileFiles) {
    fs::remove(lgc_path);  // a FIFO left there would block the fixture's own write
    prefix.write_lgc_path("C:\\ProgramData\\Lesta\\GameCenter");
    // Here lgc_path.dat is good and preferences.xml alone is unreadable.
    test::make_hostile_file(prefix.launcher_folder() / "preferences.xml", kind);
    EXPECT_TRUE(discover().empty()) << "preferences.xml: " << test::hostile_name(kind);
    fs::remove(prefix.launcher_folder() / "preferences.xml");
    // Puts back a good preferences.xml so that the next check fails on lgc_path.dat alone.
    prefix.write_preferences(prefix.launcher_folder(), preferences);
    test::make_hostile_file(lgc_path, kind);
    EXPECT_TRUE(discover().empty()) << "lgc_path.dat: " << test::hostile_name(kind);
    EXPECT_EQ(paths_of(discover({tanki})), (std::vector<fs::path>{tanki})) << test::hostile_name(kind);
  }
}

TEST_F(Discovery, WorkingDirsAndTheSelectedGame) {
  fs::path a = add_client("Games\\A");
  fs::path b = add_client("Games\\B");
  prefix.write_lgc_path("C:\\ProgramData\\Lesta\\GameCenter");
  // In the last row the text x, the comment and the empty WOT are passed over, the first WOT with
  // a text gives B, and the second selectedGames is ignored. Character data directly inside
  // selectedGames selects nothing.
  struct Case {
    const char* label;
    std::string xml;
    std::vector<fs::path> clients;
    std::optional<fs::path> preferred;
  } cases[] = {
      {"an empty working_dir is passed over",
       "<p><working_dir/><working_dir>C:\\Games\\B</working_dir></p>", {b}, std::nullopt},
      {"selectedGames with character data only",
       "<p><working_dir>C:\\Games\\A</working_dir><selectedGames>C:\\Games\\A</selectedGames></p>", {a}, std::nullopt},
      {"the first child with a text",
       "<p><working_dir>C:\\Games\\A</working_dir><working_dir>C:\\Games\\B</working_dir>"
       "<selectedGames>x<!--c--><WOT/><WOT>C:\\Games\\B</WOT></selectedGames>"
       "<selectedGames><WOT>C:\\Games\\A</WOT></selectedGames></p>",
       {a, b}, b},
  };
  for (const auto& c : cases) {
    prefix.write_preferences(prefix.launcher_folder(), c.xml);
    auto clients = discover();
    EXPECT_EQ(paths_of(clients), c.clients) << c.label;
    for (const auto& client : clients) {
      // With no expected preferred path the right side is false, so the row also checks that no
      // client is marked.
      EXPECT_EQ(client.preferred, c.preferred && *c.preferred == client.path) << c.label;
    }
  }
}

TEST_F(Discovery, DuplicatesAndManualFolders) {
  fs::path tanki = add_client("Games\\Tanki");
  fs::path manual = dir / "manual";
  test::write_client_folder(manual);
  // Forward slashes and a trailing slash in the launcher's record still lead to the same folder.
  prefix.write_launcher({"C:/Games/Tanki/"}, std::nullopt);

  // Five candidates add just one client: the first repeats the launcher's folder, gone does not
  // exist, manual/. repeats manual, and the last path is not valid UTF-8 and must be passed over
  // without an error.
  auto clients = discover({fs::path(tanki.native() + "/"), dir / "gone", manual, dir / "manual/.",
                           fs::path(std::string("/tmp/\xFF\xFE"))});
  ASSERT_EQ(paths_of(clients), (std::vector<fs::path>{tanki, manual}));
  // The launcher's entry was accepted first, so the manual duplicate does not change its source.
  EXPECT_EQ(clients[0].source, ClientSource::Lgc);
  EXPECT_EQ(clients[1].source, ClientSource::Manual);
}

TEST_F(Discovery, ADuplicateOfANonClientIsStillInspected) {
  fs::path tanki = dir / "tanki";
  // A launcher that lists no games, so the results below come from the manual folders alone.
  prefix.write_launcher({}, std::nullopt);
  // The first candidate is no client when listed; only accepted clients count as seen.
  auto first = discover({tanki / "x", tanki});
  EXPECT_TRUE(first.empty());
  // The folder that was rejected a moment ago now holds a client, and the next call must find it.
  test::write_client_folder(tanki);
  // The missing folder is skipped, tanki is accepted, and the spelling with two trailing slashes
  // counts as a repeat.
  EXPECT_EQ(paths_of(discover({dir / "nothing", tanki, fs::path(tanki.native() + "//")})),
            (std::vector<fs::path>{tanki}));
}

// This overload takes the manual folders from the manager's settings. The test writes no launcher
// records, so the manual folder is the sole result.
TEST_F(Discovery, ManualClientsComeFromTheSettings) {
  auto fixture = test::make_test_manager();
  fs::path manual = dir / "manual";
  test::write_client_folder(manual);
  fixture->manager->settings.value.manual_clients = {manual};
  EXPECT_EQ(paths_of(discover_clients(*fixture->manager)), (std::vector<fs::path>{manual}));
}

}  // namespace
}  // namespace velkaro

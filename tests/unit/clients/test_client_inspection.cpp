/*
 * Writes small game folders into temporary directories, runs inspect_client on them and checks the
 * GameClient that comes back. A folder that is no client gives an empty optional, whereas a client
 * that is merely unsupported is still returned, with the reason in its problem field. The tables
 * name just the files or values that differ from the fixture's defaults, which describe a client
 * of version 1.35.0.1. The remaining tests cover unreadable files, text decoding, the folders
 * taken from paths.xml and the JSON form.
 */
#include <gtest/gtest.h>

#include "clients/game_client.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ClientFiles;
using test::TempDir;
using test::write_client_folder;
using test::write_file;

// The folder is named Tanki in each call, so a test can rebuild the expected paths as dir /
// "Tanki". The folder lives inside dir, which the caller must keep alive for as long as it looks
// at the files.
std::optional<GameClient> inspect_with(const TempDir& dir, const ClientFiles& files) {
  fs::path folder = dir / "Tanki";
  write_client_folder(folder, files);
  return inspect_client(folder, ClientSource::Manual);
}

TEST(InspectClient, EditionVersionAndBranch) {
  struct Case {
    const char* label;
    ClientFiles files;
    std::optional<ClientProblem> problem;
    ClientBranch branch;
  } cases[] = {
      {"supported", {.version = "v.1.35.0.0 #1"}, std::nullopt, ClientBranch::Release},
      {"below 1.35", {.version = "1.34.9.9"}, ClientProblem::OldVersion, ClientBranch::Release},
      {"2.x", {.version = "2.0.0.0"}, ClientProblem::OldVersion, ClientBranch::Release},
      {"0.x", {.version = "0.99.0.0"}, ClientProblem::OldVersion, ClientBranch::Release},
      {"RPT without Tanki.exe", {.realm = "RPT", .tanki_exe = false}, std::nullopt, ClientBranch::CommonTest},
      {"EU without Tanki.exe", {.realm = "EU", .tanki_exe = false}, ClientProblem::NotLesta, ClientBranch::Release},
      {"realm case counts", {.realm = "ru", .tanki_exe = false}, ClientProblem::NotLesta, ClientBranch::Release},
      {"EU with Tanki.exe", {.realm = "EU"}, std::nullopt, ClientBranch::Release},
      {"not Lesta wins over old", {.version = "1.20.0.0", .realm = "EU", .tanki_exe = false},
       ClientProblem::NotLesta, ClientBranch::Release},
      {"test branch by game id",
       {.realm = std::nullopt, .game_info_xml = "<protocol><game><id>MT.RPT.PRODUCTION</id></game></protocol>"},
       std::nullopt, ClientBranch::CommonTest},
  };
  for (const auto& c : cases) {
    // A fresh directory per row keeps files written for one case out of the next.
    TempDir dir;
    auto client = inspect_with(dir, c.files);
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(client) << c.label;
    EXPECT_EQ(client->problem, c.problem) << c.label;
    EXPECT_EQ(client->branch, c.branch) << c.label;
  }
}

TEST(InspectClient, NotAClient) {
  struct Case {
    const char* label;
    ClientFiles files;
  } cases[] = {
      {"no version.xml", {.no_version_xml = true}},
      {"no version element", {.version = std::nullopt}},
      {"unparsable version", {.version = "V.1.35"}},
      {"not well-formed", {.version_xml = "<version.xml><version>1.35.0.0</version>"}},
      {"two root elements", {.version_xml = "<a><version>1.35.0.0</version></a><b/>"}},
      {"text after the root", {.version_xml = "<a><version>1.35.0.0</version></a>junk"}},
      // Only the first element counts, even when a later one has a text.
      {"first version empty", {.version_xml = "<a><version> </version><version>1.35.0.0</version></a>"}},
      {"first child a comment", {.version_xml = "<a><version><!-- c -->1.35.0.0</version></a>"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_FALSE(inspect_with(dir, c.files)) << c.label;
  }
}

TEST(InspectClient, GameFilesThatCannotBeReadWholeAreUnreadable) {
  for (auto kind : test::kHostileFiles) {
    TempDir dir;
    fs::path folder = dir / "Tanki";
    write_client_folder(folder);
    // Both optional files are spoiled at once while version.xml stays good, so the inspection has
    // to succeed without them.
    for (const char* name : {"paths.xml", "game_info.xml"}) test::make_hostile_file(folder / name, kind);
    // Without paths.xml and game_info.xml the defaults stand.
    auto client = inspect_client(folder, ClientSource::Manual);
    ASSERT_TRUE(client) << test::hostile_name(kind);
    // The default mods folder is built from the client's version, here the fixture's 1.35.0.1.
    EXPECT_EQ(client->mods_dir, folder / "mods" / "1.35.0.1") << test::hostile_name(kind);
    // version.xml is the one file the inspection cannot do without. It is spoiled last so that the
    // same folder serves both halves of the check.
    test::make_hostile_file(folder / "version.xml", kind);
    EXPECT_FALSE(inspect_client(folder, ClientSource::Manual)) << test::hostile_name(kind);
  }
  // A link to a real version.xml still reads.
  TempDir dir;
  // The second folder is written without a version.xml so that the link can take that name.
  write_client_folder(dir / "real");
  write_client_folder(dir / "Tanki", {.no_version_xml = true});
  fs::create_symlink(dir / "real" / "version.xml", dir / "Tanki" / "version.xml");
  EXPECT_TRUE(inspect_client(dir / "Tanki", ClientSource::Manual));
}

TEST(InspectClient, ReadsDecodedDocuments) {
  TempDir dir;
  fs::path folder = dir / "Tanki";
  // With Tanki.exe left out, a null problem below depends on the realm being decoded correctly to
  // RU.
  write_client_folder(folder, {.tanki_exe = false});
  // UTF-16 with its mark; the declaration's encoding is not consulted. The realm is a
  // namespaced element with an entity inside.
  write_file(folder / "version.xml",
             test::utf16le_with_bom("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                                    "<v:root xmlns:v=\"urn:x\"><v:version>\n 1.36.0.0 \n</v:version>"
                                    "<v:realm>R&#85;</v:realm></v:root>"));
  // Lgc differs from the Manual used by the other tests, so the check on source shows that the
  // argument is carried through.
  auto client = inspect_client(folder, ClientSource::Lgc);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->version, (GameVersion{1, 36, 0, 0}));
  // The character reference &#85; is the letter U, so "R&#85;" reads as "RU".
  EXPECT_EQ(client->realm, "RU");
  EXPECT_EQ(client->problem, std::nullopt);
  EXPECT_EQ(client->source, ClientSource::Lgc);
  EXPECT_EQ(client->path, folder);
  // Inspection leaves preferred unset; discovery sets it from the launcher's selected game.
  EXPECT_FALSE(client->preferred);
}

TEST(InspectClient, PackageFoldersAndMask) {
  // An absolute root or one that climbs out of the client is dropped in favour of mods/<version>,
  // and so is the root in a paths.xml that is not well-formed. Backslashes count as separators and
  // doubled ones collapse, so mods\\x\y becomes mods/x/y. The mask falls back to *.mtmod when none
  // is configured.
  struct Case {
    const char* label;
    std::optional<std::string> paths;
    // Empty stands for the client folder itself, which is what the roots "." and "/" mean.
    fs::path mods;  // relative to the client
    fs::path res_mods;
    std::string mask;
  } cases[] = {
      {"no paths.xml", std::nullopt, "mods/1.35.0.1", "res_mods/1.35.0.1", "*.mtmod"},
      {"configured root", test::paths_xml("./mods/1.35.0.1/", "*.wotmod", {"./scripts", "./res_mods/1.35.0.1/"}),
       "mods/1.35.0.1", "res_mods/1.35.0.1", "*.wotmod"},
      {"absolute root", test::paths_xml("C:\\Mods", std::nullopt), "mods/1.35.0.1", "res_mods/1.35.0.1", "*.mtmod"},
      {"climbing root", test::paths_xml("./mods/../../x", std::nullopt), "mods/1.35.0.1", "res_mods/1.35.0.1",
       "*.mtmod"},
      {"root of a single dot", test::paths_xml(".", std::nullopt), "", "res_mods/1.35.0.1", "*.mtmod"},
      {"root of a slash", test::paths_xml("/", std::nullopt), "", "res_mods/1.35.0.1", "*.mtmod"},
      {"backslashes", test::paths_xml("mods\\\\x\\y", std::nullopt), "mods/x/y", "res_mods/1.35.0.1", "*.mtmod"},
      {"broken paths.xml", std::string("<root><Packages><Root>./a</Root>"), "mods/1.35.0.1", "res_mods/1.35.0.1",
       "*.mtmod"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto client = inspect_with(dir, {.paths_xml = c.paths});
    ASSERT_TRUE(client) << c.label;
    fs::path folder = dir / "Tanki";
    // Joining an empty path would add a trailing separator, and the result would not compare equal
    // to folder, hence the separate case.
    EXPECT_EQ(client->mods_dir, c.mods.empty() ? folder : folder / c.mods) << c.label;
    EXPECT_EQ(client->res_mods_dir, folder / c.res_mods) << c.label;
    EXPECT_EQ(client->package_mask, c.mask) << c.label;
  }
}

TEST(InspectClient, JsonFormKeepsItsMemberOrder) {
  TempDir dir;
  // Leaving out the realm lets the test see how a missing value is written.
  auto client = inspect_with(dir, {.realm = std::nullopt});
  ASSERT_TRUE(client);
  OrderedJson json = serialize_game_client(*client);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The order is compared as well as the names, so moving a member in the serializer fails here. A
  // missing value keeps its key and is written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "version", "branch", "realm", "modsDir", "resModsDir",
                                            "packageMask", "problem", "source", "preferred"}));
  EXPECT_EQ(json["version"], "1.35.0.1");
  EXPECT_TRUE(json["realm"].is_null());
  EXPECT_TRUE(json["problem"].is_null());
  EXPECT_EQ(json["source"], "manual");
  EXPECT_EQ(json["branch"], "release");

  // The first call covered the null problem; setting the field directly covers the text form
  // without a second client folder.
  client->problem = ClientProblem::OldVersion;
  EXPECT_EQ(serialize_game_client(*client)["problem"], "old_version");
}

// Unlike the default package folder, this path carries no game version, so it stays the same when
// the client is updated.
TEST(ModpackConfigDir, IsInsideTheModsFolder) {
  EXPECT_EQ(modpack_config_dir("/g/Tanki"), fs::path("/g/Tanki/mods/configs/velkaro"));
}

}  // namespace
}  // namespace velkaro

/*
 * Checks the search for game cache folders, the clearing of chosen ones and the lookup of the
 * folder that holds the game's profiles. cache_targets walks the profiles below Lesta and then the
 * client folder, and returns targets with sizes and stable ids. clear_cache_targets takes that
 * scan together with a list of ids, so the scan has to come first and may be out of date by the
 * time of clearing. The Caches fixture lays out valid profiles next to near misses, and one test
 * counts folder opens through Linux inotify.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "clients/game_cache.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

struct Caches : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "Roaming";
  fs::path lesta = root / "Lesta";
  GameClient client;

  void SetUp() override {
    client.path = dir / "Tanki";
    // Three of the five names are profiles. mirtankov_c fails on the case of its prefix, and
    // MirTankov_nopref has no preferences.xml, so their web_cache folders must not show up.
    for (const char* profile : {"MirTankov_a", "MirTankov_B", "mirtankov_c", "MirTankov_nopref", "MirTankov"}) {
      fs::create_directories(lesta / profile);
      if (std::string(profile) != "MirTankov_nopref") write_file(lesta / profile / "preferences.xml", "<x/>");
      write_file(lesta / profile / "web_cache" / "page.bin", std::string(10, 'w'));
    }
    // The file lies one level further down, so finding its 5 bytes needs a recursive walk.
    write_file(lesta / "MirTankov_a" / "profile" / "cef_cache" / "GPUCache" / "deep" / "g.bin", std::string(5, 'g'));
    // Cache folders that hold just empty folders are no targets; the logs folder below repeats
    // this on the game side.
    fs::create_directories(lesta / "MirTankov_B" / "dossier_cache" / "empty" / "empty");
    write_file(client.path / "win64" / "Reports" / "crash.dmp", std::string(7, 'r'));
    fs::create_directories(client.path / "win64" / "logs" / "only-folders");
  }

  std::vector<std::string> ids(const CacheScan& scan) {
    std::vector<std::string> out;
    for (const auto& t : scan.targets) out.push_back(t.id);
    return out;
  }
};

TEST_F(Caches, TargetsInOrderWithSizes) {
  CacheScan scan = cache_targets(root, client);
  // Profiles are sorted by byte value, so the capital B comes before the small a. The game's own
  // caches follow the profiles.
  EXPECT_EQ(ids(scan), (std::vector<std::string>{"MirTankov/web_cache", "MirTankov_B/web_cache",
                                                 "MirTankov_a/web_cache", "MirTankov_a/profile/cef_cache/GPUCache",
                                                 "game/win64/Reports"}));
  const CacheTarget& gpu = scan.targets[3];
  // The name is the id without the profile in front.
  EXPECT_EQ(gpu.name, "profile/cef_cache/GPUCache");
  EXPECT_EQ(gpu.path, lesta / "MirTankov_a" / "profile" / "cef_cache" / "GPUCache");
  EXPECT_EQ(gpu.size_bytes, 5u);
  EXPECT_EQ(gpu.files, 1u);
  EXPECT_EQ(gpu.location, CacheLocation::AppData);
  EXPECT_EQ(scan.targets[4].location, CacheLocation::Game);
  // Three web_cache folders of 10 bytes, the GPUCache file of 5 and the crash report of 7 make 42.
  EXPECT_EQ(scan.total_bytes, 10u * 3 + 5 + 7);

  OrderedJson json = serialize_cache_scan(scan);
  std::vector<std::string> keys;
  for (auto it = json["targets"][0].begin(); it != json["targets"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "location", "path", "sizeBytes", "files"}));
  EXPECT_EQ(json["targets"][4]["location"], "game");
  EXPECT_EQ(json["totalBytes"], 42);
}

TEST_F(Caches, TheScanOpensEachFolderOnce) {
  // Counting and sizing share one walk: every folder of a cache is opened exactly once.
  write_file(lesta / "MirTankov_a" / "web_cache" / "x" / "y" / "z.bin", "zz");
  // Non-blocking, so that the read in drain fails once the queue is empty and ends the loop
  // instead of waiting.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::map<int, fs::path> folders;
  // The iterator visits what lies below each top folder but not the top itself, so opens of lesta
  // and of the client folder are not counted.
  for (const fs::path& top : {lesta, client.path}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (!entry.is_directory() || entry.is_symlink()) continue;
      // Closes are watched too, so that two opens of one folder never merge into one event.
      int wd = inotify_add_watch(fd, entry.path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_ONLYDIR);
      ASSERT_GE(wd, 0);
      folders[wd] = entry.path();
    }
  }
  // Empties the queue and returns the number of opens per folder.
  auto drain = [&] {
    std::map<fs::path, int> opens;
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // An event without a name concerns the watched folder itself. The parent's watch reports
        // the same open with the child's name, and counting both would double the number.
        if ((event->mask & IN_OPEN) && event->len == 0) ++opens[folders[event->wd]];
        // Events vary in size: the name follows the fixed part and its length is in len.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  };
  // Throws away the events that adding the watches caused, since the iterator opens folders as
  // well.
  drain();
  CacheScan scan = cache_targets(root, client);
  std::map<fs::path, int> opens = drain();
  ::close(fd);

  ASSERT_EQ(scan.targets.size(), 5u);
  // Catches folders opened more than once. A folder that was not opened is absent from the map, so
  // the next loop names some that must be there; operator[] gives 0 for a missing one and the
  // check fails.
  for (const auto& [path, count] : opens) EXPECT_EQ(count, 1) << path;
  for (const fs::path& folder : {lesta / "MirTankov_a" / "web_cache" / "x" / "y", client.path / "win64" / "Reports",
                                 lesta / "MirTankov_B" / "dossier_cache" / "empty" / "empty"}) {
    EXPECT_EQ(opens[folder], 1) << folder;
  }
  // page.bin has 10 bytes and the added z.bin 2.
  EXPECT_EQ(scan.targets[2].size_bytes, 12u);
  EXPECT_EQ(scan.targets[2].files, 2u);
}

TEST_F(Caches, LinksAreNeitherFollowedNorCounted) {
  // A linked browser cache folder hides the three browser caches; a linked profile is no profile.
  fs::path elsewhere = dir / "elsewhere";
  // Would show up as a target of 100 bytes if the cef_cache link were followed.
  write_file(elsewhere / "Cache" / "big.bin", std::string(100, 'x'));
  fs::remove_all(lesta / "MirTankov_a" / "profile" / "cef_cache");
  fs::create_directory_symlink(elsewhere, lesta / "MirTankov_a" / "profile" / "cef_cache");
  // The link has a matching name and a preferences.xml behind it, so being a link is what rules it
  // out.
  fs::create_directory_symlink(lesta / "MirTankov_a", lesta / "MirTankov_link");
  // A link inside a cache adds no file.
  fs::create_directory_symlink(elsewhere, lesta / "MirTankov_B" / "dossier_cache" / "link");
  CacheScan scan = cache_targets(root, client);
  // MirTankov_B/dossier_cache is still missing: the link adds nothing, and the folder holds no
  // files of its own.
  EXPECT_EQ(ids(scan), (std::vector<std::string>{"MirTankov/web_cache", "MirTankov_B/web_cache",
                                                 "MirTankov_a/web_cache", "game/win64/Reports"}));
}

TEST_F(Caches, NoLestaFolderLeavesTheGameCaches) {
  // A missing Lesta folder is not an error.
  CacheScan scan = cache_targets(dir / "nowhere", client);
  EXPECT_EQ(ids(scan), (std::vector<std::string>{"game/win64/Reports"}));
}

TEST_F(Caches, ClearingEmptiesTheChosenFoldersOnly) {
  fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere / "keep.bin", "keep");
  // MirTankov_B/web_cache gains a link: its files go, the link and its target stay.
  write_file(lesta / "MirTankov_B" / "web_cache" / "sub" / "more.bin", std::string(3, 'm'));
  fs::create_directory_symlink(elsewhere, lesta / "MirTankov_B" / "web_cache" / "link");
  CacheScan scan = cache_targets(root, client);

  // The ids come out of order, with one unknown and one given twice. The result follows the scan's
  // order, lists the repeated id once and leaves the unknown one out.
  CacheClearResult result = clear_cache_targets(
      scan, {"game/win64/Reports", "MirTankov_B/web_cache", "MirTankov_a/profile/cef_cache/GPUCache", "no such id",
             "game/win64/Reports"});
  EXPECT_EQ(result.cleared,
            (std::vector<std::string>{"MirTankov_a/profile/cef_cache/GPUCache", "game/win64/Reports"}));
  // A target counts as failed when something is left in it, here the link, even though its files
  // were deleted.
  EXPECT_EQ(result.failed, (std::vector<std::string>{"MirTankov_B/web_cache"}));
  // The freed bytes include the failed target: 5 + 7 from the cleared folders and 10 + 3 from
  // web_cache make 25.
  EXPECT_EQ(result.freed_bytes, 5u + 7 + 10 + 3);

  // Clearing empties the folder but keeps the folder itself.
  EXPECT_TRUE(fs::is_directory(client.path / "win64" / "Reports"));
  EXPECT_TRUE(test::entry_names(client.path / "win64" / "Reports").empty());
  EXPECT_EQ(test::entry_names(lesta / "MirTankov_B" / "web_cache"), (std::vector<std::string>{"link"}));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.bin"));
  // This target was in the scan but not chosen, so it stays untouched.
  EXPECT_TRUE(fs::exists(lesta / "MirTankov_a" / "web_cache" / "page.bin"));

  OrderedJson json = serialize_cache_clear_result(result);
  EXPECT_EQ(json.dump(), R"({"freedBytes":25,"cleared":["MirTankov_a/profile/cef_cache/GPUCache","game/win64/Reports"],)"
                         R"("failed":["MirTankov_B/web_cache"]})");
}

TEST_F(Caches, AFolderGoneSinceTheScanFails) {
  CacheScan scan = cache_targets(root, client);
  fs::remove_all(client.path / "win64" / "Reports");
  // The path exists again but as a file. Clearing must notice this rather than rely on what the
  // scan saw.
  write_file(client.path / "win64" / "Reports", "now a file");
  CacheClearResult result = clear_cache_targets(scan, {"game/win64/Reports"});
  EXPECT_TRUE(result.cleared.empty());
  EXPECT_EQ(result.failed, (std::vector<std::string>{"game/win64/Reports"}));
}

TEST(ProfilesRoot, TheParentOfTheRoamingRootWhateverItsForm) {
  auto fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  GameClient client;
  client.path = fixture->dir / "native";
  fs::path cwd = fs::current_path();
  // The parent is worked out after normalising the text: trailing slashes and "." steps are
  // dropped, and z/.. folds away. Relative roots are resolved against the current directory, and
  // "/" is its own parent.
  struct Case {
    std::string roaming;
    fs::path expected;
  } cases[] = {
      {"/x/y/Roaming", "/x/y"},       {"/x/y/Roaming/", "/x/y"},      {"/x/y/Roaming/.", "/x/y"},
      {"/x/y/Roaming//", "/x/y"},     {"/x/y/./Roaming/./", "/x/y"},  {"/x/y/z/../Roaming", "/x/y"},
      {"Roaming", cwd},               {"Roaming/", cwd},              {"./Roaming/.", cwd},
      {"sub/Roaming", cwd / "sub"},   {"/Roaming", "/"},              {"/", "/"},
  };
  for (const auto& c : cases) {
    // With this variable set, the roaming root decides; the next test shows the Wine prefix
    // deciding without it.
    ScopedEnv roaming("VELKARO_ROAMING_ROOT", c.roaming);
    manager.roaming_root = c.roaming;
    EXPECT_EQ(profiles_root(manager.roaming_root, client), c.expected) << c.roaming;
  }
}

TEST(ProfilesRoot, RoamingRootOrTheClientsWinePrefix) {
  auto fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  test::WinePrefixFixture prefix(fixture->dir / "prefix");
  GameClient client;
  // This client lies inside a Wine prefix, which is what makes the user folders below matter.
  client.path = prefix.c_path("Games\\Tanki");
  fs::create_directories(client.path);
  fs::path users = prefix.drive_c() / "users";
  fs::create_directories(users / "Public");
  fs::create_directories(users / "player" / "AppData" / "Roaming");

  {
    // The override wins even for a client inside a prefix and gives the parent of the roaming
    // root.
    ScopedEnv roaming("VELKARO_ROAMING_ROOT", manager.roaming_root.native());
    EXPECT_EQ(profiles_root(manager.roaming_root, client), fixture->dir.path());
  }
  // Unset for the rest of the test. The result is now the Roaming folder in the prefix, not its
  // parent.
  ScopedEnv roaming("VELKARO_ROAMING_ROOT", std::nullopt);
  {
    ScopedEnv user("USER", "player");
    EXPECT_EQ(profiles_root(manager.roaming_root, client), users / "player" / "AppData" / "Roaming");
  }
  {
    ScopedEnv user("USER", "somebody-else");  // the only user folder but Public
    EXPECT_EQ(profiles_root(manager.roaming_root, client), users / "player" / "AppData" / "Roaming");
  }
  // A client outside a prefix has no Windows user folder, so the parent of the roaming root is
  // used again.
  GameClient outside;
  outside.path = fixture->dir / "native";
  EXPECT_EQ(profiles_root(manager.roaming_root, outside), fixture->dir.path());
}

}  // namespace
}  // namespace velkaro

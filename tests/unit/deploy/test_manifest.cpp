/*
 * Checks how the install manifest is written, read back and rebuilt from the packages on disk. The
 * first tests fix the exact bytes of manifest.ini and client.ini and then feed the reader
 * hand-edited text, where bad entries are skipped one by one but a broken INI line fails the whole
 * read. The SyncManifestTest fixture adds a client folder, a state folder and a small catalog; its
 * tests put package files into the mods and disabled folders and let sync_manifest merge them with
 * a stored manifest.
 */
#include <gtest/gtest.h>

#include "clients/game_version.h"
#include "deploy/ini.h"
#include "deploy/manifest.h"
#include "fixtures/catalog_fixture.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;


CatalogComponent manifest_component(std::string id, std::string category) {
  return test::catalog_component(id, "1.0", std::move(category));
}

// The order sight, zoom, hud matters: newly listed components are expected in this order, not in
// the order of their file names.
Catalog manifest_catalog() {
  Catalog c;
  c.modpack_version = "2025.1";
  c.components = {manifest_component("velkaro.sight", "visual"), manifest_component("velkaro.zoom", "camera"),
                  manifest_component("velkaro.hud", "visual")};
  return c;
}

// Fills in paths only and touches no disk, so it also serves for a folder that does not exist.
GameClient test_client(const fs::path& folder) {
  GameClient client;
  client.path = folder;
  client.mods_dir = folder / "mods" / "1.35.0.1";
  client.res_mods_dir = folder / "res_mods" / "1.35.0.1";
  client.version = *parse_game_version("1.35.0.1");
  return client;
}

TEST(ManifestTest, WrittenLayoutAndRoundTrip) {
  test::TempDir dir;
  InstallManifest m;
  m.client = "C:\\Games\\Tanki";
  m.version = "1.35.0.1";
  m.mods = "C:\\Games\\Tanki\\mods\\1.35.0.1";
  m.modpack = "2025.1";
  m.date = "2025-01-02 03:04:05";
  m.components = {"visual\\velkaro.sight", "camera\\velkaro.zoom"};
  // The second path contains "=" to show that only the first one on a line separates key and
  // value: 1=/x=y reads back as /x=y.
  m.files = {"C:\\Games\\Tanki\\mods\\1.35.0.1\\velkaro.sight_1.0.mtmod", "/x=y"};
  m.disabled = {"velkaro.hud"};
  // The last field says whether the user supplied the library; it is written as the word "user" or
  // "ours". An empty digest still leaves its closing bar.
  m.dependencies = {{"lib.a", "lib.a_2.wotmod", "ab12", false}, {"lib.b", "lib.b_1.wotmod", "", true}};
  ASSERT_TRUE(write_manifest(dir.path(), m));
  EXPECT_EQ(test::read_file(dir / "manifest.ini"),
            test::utf16le_file_bytes("[install]\r\nclient=C:\\Games\\Tanki\r\nversion=1.35.0.1\r\nmods=C:\\Games\\Tanki\\mods\\1.35.0.1\r\n"
                    "installer=\r\nmodpack=2025.1\r\ndate=2025-01-02 03:04:05\r\n"
                    "components=visual\\velkaro.sight,camera\\velkaro.zoom\r\n\r\n"
                    "[files]\r\ncount=2\r\n0=C:\\Games\\Tanki\\mods\\1.35.0.1\\velkaro.sight_1.0.mtmod\r\n1=/x=y\r\n\r\n"
                    "[manager]\r\nversion=\r\ndisabled=velkaro.hud\r\n\r\n"
                    "[dependencies]\r\nlib.a=ours|lib.a_2.wotmod|ab12\r\nlib.b=user|lib.b_1.wotmod|\r\n"));

  auto back = read_manifest(dir.path());
  ASSERT_TRUE(back && *back);
  const InstallManifest& r = **back;
  EXPECT_EQ(r.client, m.client);
  EXPECT_EQ(r.mods, m.mods);
  EXPECT_EQ(r.components, m.components);
  EXPECT_EQ(r.files, m.files);
  EXPECT_EQ(r.disabled, m.disabled);
  // An unset manager version is written as an empty value and must read back as unset, not as an
  // empty string.
  EXPECT_FALSE(r.manager_version);
  ASSERT_EQ(r.dependencies.size(), 2u);
  EXPECT_TRUE(r.dependencies[1].user);
  EXPECT_EQ(r.dependencies[1].sha256, "");

  // Without dependencies the section is left out.
  m.dependencies.clear();
  m.manager_version = "0.1.0";
  ASSERT_TRUE(write_manifest(dir.path(), m));
  std::string text = test::read_file(dir / "manifest.ini");
  // The file is UTF-16, so the search text has to be encoded the same way; a plain string would
  // not be found even if the section were there.
  EXPECT_EQ(text.find(utf16le_bytes(u"[dependencies]")), std::string::npos);
  EXPECT_TRUE(text.ends_with(utf16le_bytes(u"[manager]\r\nversion=0.1.0\r\ndisabled=velkaro.hud\r\n")));
}

TEST(ManifestTest, TolerantReading) {
  test::TempDir dir;
  // Uses EXPECT and falls back to an empty manifest, since gtest's ASSERT macros cannot be used in
  // a function that returns a value.
  auto read_text = [&](const std::string& text) {
    test::write_file(dir / "manifest.ini", text);  // UTF-8 without a mark, as another editor saves it
    auto m = read_manifest(dir.path());
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : InstallManifest{};
  };
  // The count bounds the indexes looked up, and the result follows the index, not the position of
  // the line. With count 3, the keys 2=c and 0=a give a, c; the empty 1= is skipped and 01 is not
  // an index. A count that is no number, is negative or exceeds 64 bits gives no files. The
  // largest 64-bit count is accepted, so reading must not step through every index up to it.
  struct FilesCase {
    const char* count;
    const char* keys;
    std::vector<fs::path> files;
  } files_cases[] = {
      {"+2", "0=a\n1=b\n", {"a", "b"}},
      {"-1", "0=a\n", {}},
      {"two", "0=a\n", {}},
      {"", "0=a\n", {}},
      {"3", "0=a\n2=c\n", {"a", "c"}},
      {"3", "2=c\n0=a\n1=\n01=x\n", {"a", "c"}},
      {"18446744073709551615", "1=b\n", {"b"}},
      {"18446744073709551616", "0=a\n", {}},
  };
  for (const auto& c : files_cases) {
    auto m = read_text(std::string("[files]\ncount=") + c.count + "\n" + c.keys);
    EXPECT_EQ(m.files, c.files) << c.count << " " << c.keys;
  }
  // Without a count, the numbered keys are ignored.
  auto none = read_text("[files]\n0=a\n");
  EXPECT_TRUE(none.files.empty());

  auto m = read_text(
      "\xEF\xBB\xBF[install]\nclient=  C:\\Games\\Tanki \ncomponents= a\\x , ,b/y,\n"
      "[manager]\nversion=\ndisabled=,z,\n"
      "[dependencies]\n"
      " lib.a = ours | lib.a_1.wotmod | AB \n"
      "lib.b=Ours|lib.b.wotmod|ab\n"
      "lib.c=ours||ab\n"
      "lib.d=user|lib.d.wotmod\n"
      "lib.e=ours|lib.e.wotmod|cd|extra\n"
      "lib.f=mine|lib.f.wotmod|ab\n"
      "lib.a=user|later.wotmod|\n");
  EXPECT_EQ(m.client, "C:\\Games\\Tanki");
  EXPECT_EQ(m.components, (std::vector<std::string>{"a\\x", "b/y"}));
  EXPECT_EQ(m.disabled, (std::vector<std::string>{"z"}));
  EXPECT_FALSE(m.manager_version);
  // Three lines survive. lib.b fails on the capital in "Ours", lib.c has no file name, lib.f has
  // an unknown owner word, and the second lib.a loses to the first. lib.d may omit its digest, and
  // the extra field of lib.e is ignored.
  ASSERT_EQ(m.dependencies.size(), 3u);
  EXPECT_EQ(m.dependencies[0].id, "lib.a");
  EXPECT_EQ(m.dependencies[0].file, "lib.a_1.wotmod");
  EXPECT_EQ(m.dependencies[0].sha256, "AB");
  EXPECT_EQ(m.dependencies[1].id, "lib.d");
  EXPECT_TRUE(m.dependencies[1].user);
  EXPECT_EQ(m.dependencies[1].sha256, "");
  EXPECT_EQ(m.dependencies[2].sha256, "cd");

  // A file with none of the sections is still a manifest.
  EXPECT_TRUE(read_text("; nothing\n").components.empty());
}

TEST(ManifestTest, MissingAndUnreadable) {
  test::TempDir dir;
  auto m = read_manifest(dir.path());
  // A missing manifest is a success holding nothing, whereas a malformed one is an error. Callers
  // need the difference so as not to start afresh over a damaged record.
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  test::write_file(dir / "manifest.ini", "[install\n");
  auto bad = read_manifest(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("ini: ")) << bad.error().text();
}

TEST(ManifestTest, UpsertDependency) {
  InstallManifest m;
  upsert_manifest_dependency(m, {"lib.c", "c.wotmod", "1", false});
  upsert_manifest_dependency(m, {"lib.a", "a.wotmod", "1", false});
  upsert_manifest_dependency(m, {"lib.c", "c2.wotmod", "2", false});
  upsert_manifest_dependency(m, {"Lib.b", "b.wotmod", "", true});
  // The second lib.c replaced the first in place of adding a row. The rows are in byte order,
  // where the capital in Lib.b sorts before lib.a.
  ASSERT_EQ(m.dependencies.size(), 3u);
  EXPECT_EQ(m.dependencies[0].id, "Lib.b");
  EXPECT_EQ(m.dependencies[1].id, "lib.a");
  EXPECT_EQ(m.dependencies[2].file, "c2.wotmod");
}

TEST(ManifestTest, ClientRecord) {
  test::TempDir dir;
  GameClient client = test_client("/games/Tanki");
  ASSERT_TRUE(write_client_ini(dir.path(), client));
  EXPECT_EQ(test::read_file(dir / "client.ini"),
            test::utf16le_file_bytes("[client]\r\npath=/games/Tanki\r\nversion=1.35.0.1\r\nmods=/games/Tanki/mods/1.35.0.1\r\n"
                    "res_mods=/games/Tanki/res_mods/1.35.0.1\r\n"));
}

class SyncManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = test_client(dir / "Tanki");
    fs::create_directories(client.mods_dir);
    fs::create_directories(state / "disabled");
  }
  // The content is just the name, since these tests look at file names only.
  void put(const fs::path& folder, const std::string& name) { test::write_file(folder / name, name); }

  test::TempDir dir;
  // Built from dir, so it has to be declared after it.
  fs::path state = dir / "state";
  GameClient client;
  Catalog catalog = manifest_catalog();
};

TEST_F(SyncManifestTest, StartsAManifestFromDisk) {
  put(client.mods_dir, "velkaro.zoom_1.0.mtmod");
  put(client.mods_dir, "velkaro.sight_0.9.mtmod");
  put(client.mods_dir, "other.author_1.0.wotmod");
  put(state / "disabled", "velkaro.hud_1.0.mtmod");
  put(state / "disabled", "velkaro.zoom_0.5.mtmod");  // parked and enabled: listed once

  auto m = sync_manifest(state, client, catalog);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->client, client.path);
  EXPECT_EQ(m->modpack, "2025.1");
  // A stamp such as 2024-09-01 00:00:00 has 19 characters; the time itself varies from run to run.
  EXPECT_EQ(m->date.size(), 19u);
  EXPECT_EQ(m->version, "1.35.0.1");
  EXPECT_EQ(m->mods, client.mods_dir);
  EXPECT_EQ(m->components,
            (std::vector<std::string>{"visual\\velkaro.sight", "camera\\velkaro.zoom", "visual\\velkaro.hud"}));
  // Whatever version is found on disk gets recorded: sight is 0.9 here although the catalog has
  // 1.0. The foreign package is left out.
  EXPECT_EQ(m->files, (std::vector<fs::path>{client.mods_dir / "velkaro.sight_0.9.mtmod",
                                             client.mods_dir / "velkaro.zoom_1.0.mtmod"}));
  EXPECT_EQ(m->disabled, (std::vector<std::string>{"velkaro.hud", "velkaro.zoom"}));
  EXPECT_EQ(m->manager_version, "0.1.0");

  // The returned manifest must also have been stored, not just built in memory.
  auto stored = read_manifest(state);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->components, m->components);
}

TEST_F(SyncManifestTest, KeepsWhatItDoesNotRebuild) {
  InstallManifest old;
  old.client = "/elsewhere";
  old.installer = "someone";
  old.modpack = "2024.9";
  old.date = "2024-09-01 00:00:00";
  // The first item already lists velkaro.sight despite its different prefix and slash, so it is
  // not added again. The second has no file on disk and is still kept. Only velkaro.hud is new and
  // goes to the end.
  old.components = {"legacy/velkaro.sight", "gone\\velkaro.removed"};
  old.files = {"/stale/file"};
  old.disabled = {"velkaro.stale"};
  old.dependencies = {{"lib.a", "a.wotmod", "ab", false}};
  ASSERT_TRUE(write_manifest(state, old));
  put(client.mods_dir, "velkaro.sight_1.0.mtmod");
  put(client.mods_dir, "velkaro.hud_1.0.mtmod");

  auto m = sync_manifest(state, client, catalog);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->client, "/elsewhere");
  EXPECT_EQ(m->installer, "someone");
  EXPECT_EQ(m->modpack, "2024.9");
  EXPECT_EQ(m->date, "2024-09-01 00:00:00");
  EXPECT_EQ(m->components,
            (std::vector<std::string>{"legacy/velkaro.sight", "gone\\velkaro.removed", "visual\\velkaro.hud"}));
  // Files and disabled ids are rebuilt from disk, so the stale entries vanish, while client,
  // installer, pack version, date and dependencies keep their old values.
  EXPECT_EQ(m->files.size(), 2u);
  EXPECT_TRUE(m->disabled.empty());
  ASSERT_EQ(m->dependencies.size(), 1u);

  // An unreadable manifest is never replaced.
  test::write_file(state / "manifest.ini", "[install\n");
  EXPECT_FALSE(sync_manifest(state, client, catalog));
  EXPECT_EQ(test::read_file(state / "manifest.ini"), "[install\n");
}

// Whether a component is listed is read from each item after its last "\\" or "/", the
// items this rebuild adds included: an id holding a "/" lists its tail too.
TEST_F(SyncManifestTest, ListedIdsAreTheItemsTails) {
  // The helper builds the component under one id, and the id is changed afterwards. Its package is
  // therefore still recognised by the file name velkaro.nested_1.0.mtmod.
  CatalogComponent nested = manifest_component("velkaro.nested", "visual");
  nested.id = "pack/sight";
  CatalogComponent tail = manifest_component("velkaro.tail", "camera");
  tail.id = "sight";
  catalog.components = {nested, tail};
  put(client.mods_dir, "velkaro.nested_1.0.mtmod");
  put(state / "disabled", "velkaro.tail_1.0.mtmod");

  auto m = sync_manifest(state, client, catalog);
  ASSERT_TRUE(m) << m.error().text();
  // Adding visual\pack/sight makes its tail "sight" count as listed, so the second component,
  // whose whole id is "sight", gets no item of its own.
  EXPECT_EQ(m->components, (std::vector<std::string>{"visual\\pack/sight"}));
  // The disabled list holds plain ids and does not depend on that check, so the parked component
  // still appears here.
  EXPECT_EQ(m->disabled, (std::vector<std::string>{"sight"}));
}

TEST_F(SyncManifestTest, OwnerIndexKeepsOnePackagePerComponent) {
  // Of several files of one component the last name in byte order wins, whatever order
  // the folder lists them in: "2.0" after "10.0" and "1.0".
  put(client.mods_dir, "velkaro.sight_2.0.mtmod");
  put(client.mods_dir, "velkaro.sight_10.0.mtmod");
  put(client.mods_dir, "velkaro.sight_1.0.mtmod");
  put(client.mods_dir, "velkaro.unknown_1.0.mtmod");
  fs::create_directories(client.mods_dir / "velkaro.zoom_1.0.mtmod");  // a folder is no package
  auto index = owner_index(client.mods_dir, catalog);
  ASSERT_TRUE(index) << index.error().text();
  // Only sight remains: velkaro.unknown matches no catalog component, and the zoom entry is a
  // folder.
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(index->begin()->first, "velkaro.sight");
  // Byte order compares "2" with "1" first, so 2.0 wins over 10.0; this is not a numeric
  // comparison of versions.
  EXPECT_EQ(index->begin()->second.version, "2.0");
  EXPECT_TRUE(owner_index(dir / "missing", catalog).value().empty());
  // A folder that cannot be opened is no empty one: its packages would read as gone.
  fs::create_symlink("loop", dir / "loop");
  EXPECT_FALSE(owner_index(dir / "loop", catalog));
}

}  // namespace
}  // namespace velkaro

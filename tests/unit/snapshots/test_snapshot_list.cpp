/*
 * Writes snapshot.ini files by hand below the backups folder and checks what reading them gives.
 * Reading yields snapshot records, either for the whole state folder or for one snapshot folder,
 * and serialize_snapshot_list turns such records into a JSON array. No snapshot is taken here, so
 * the results depend only on the folder names, the ini texts and the file sizes.
 */
#include <gtest/gtest.h>

#include "snapshots/snapshot_list.h"
#include "fixtures/snapshot_world.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

struct SnapshotList : test::SnapshotWorld {
  // Writes UTF-16LE with a byte order mark unless utf16 is false, in which case the bytes go out
  // as given.
  void put(const std::string& id, const std::string& ini_text, bool utf16 = true) {
    write_file(backups() / id / "snapshot.ini", utf16 ? test::utf16le_with_bom(ini_text) : ini_text);
  }
};

// SetUp() creates the state folder but not backups inside it, so this is the state before any
// snapshot.
TEST_F(SnapshotList, NoBackupsFolderGivesNothing) {
  EXPECT_TRUE(read_snapshots(state_dir).empty());
  EXPECT_EQ(serialize_snapshot_list({}), OrderedJson::array());
}

TEST_F(SnapshotList, ReadableSnapshotsNewestFirstInByteOrder) {
  put("20240101-000000", "[snapshot]\r\nkind=manual\r\ndate=2024-01-01 00:00:00\r\n");
  put("20250115-120000", "[snapshot]\r\nkind=Manual\r\n");
  put("20250115-120000-2", "[snapshot]\r\nkind=auto\r\n");
  put("20250115-120000-9", "[snapshot]\nkind=manual\n", false);  // UTF-8 without a mark reads the same
  put("20250115-120000-10", "[snapshot]\r\n");
  put("20250116-000000", "not an ini line\r\n");  // unparsable: not listed
  fs::create_directories(backups() / "20250117-000000");  // no snapshot.ini
  put("copy-of-old", "[snapshot]\r\nkind=manual\r\n");    // not a snapshot id
  // The name is a valid id, but it belongs to a file rather than a folder, so it is not listed.
  write_file(backups() / "20250118-000000", "a file");

  std::vector<std::string> ids;
  std::vector<bool> manual;
  for (const auto& s : read_snapshots(state_dir)) {
    ids.push_back(s.id);
    manual.push_back(s.manual);
  }
  // Ids are compared as text, not by the number at the end: "-9" sorts above "-2", and "-2" above
  // "-10" because '2' is greater than '1'. The id without a suffix is a prefix of those three and
  // so comes after them.
  EXPECT_EQ(ids, (std::vector<std::string>{"20250115-120000-9", "20250115-120000-2", "20250115-120000-10",
                                           "20250115-120000", "20240101-000000"}));
  // Only the exact lowercase "manual" counts: "Manual", "auto" and a missing kind all give false.
  EXPECT_EQ(manual, (std::vector<bool>{true, false, false, false, true}));
}

TEST_F(SnapshotList, PartsInTheirFixedOrderWithTheirFlags) {
  // Keys outside [snapshot] are ignored, and the parts are deliberately out of order. YES and True
  // count as existing, while 2, an empty value and a missing key do not. configs has an empty
  // target, so it is left out despite its flag of 1, and the spaces around the res_mods path are
  // trimmed.
  put("20250115-120000",
      "[other]\r\nmodpack=C:\\elsewhere\r\n"
      "[snapshot]\r\nremoved=/c/Tanki\r\nremoved_exists=YES\r\n"
      "modpack=/c/Tanki/mods/1.36\r\nmodpack_exists=2\r\n"
      "configs=\r\nconfigs_exists=1\r\n"
      "disabled=/state/disabled\r\n"
      "mods=/c/Tanki/mods/1.35\r\nmods_exists=True\r\n"
      "res_mods= /c/Tanki/res_mods/1.35 \r\nres_mods_exists=\r\n");
  write_file(backups() / "20250115-120000" / "modpack" / "a.mtmod", std::string(10, 'a'));
  auto info = read_snapshot(backups() / "20250115-120000");
  ASSERT_TRUE(info);
  OrderedJson json = serialize_snapshot_list({*info});
  EXPECT_EQ(json[0]["id"], "20250115-120000");
  EXPECT_EQ(json[0]["date"], "");
  EXPECT_EQ(json[0]["kind"], "auto");
  // snapshot.ini is counted as well as the part's file.
  EXPECT_EQ(json[0]["sizeBytes"], 10 + fs::file_size(backups() / "20250115-120000" / "snapshot.ini"));
  EXPECT_EQ(json[0]["parts"], OrderedJson::parse(R"([
    {"name":"mods","target":"/c/Tanki/mods/1.35","existed":true},
    {"name":"res_mods","target":"/c/Tanki/res_mods/1.35","existed":false},
    {"name":"modpack","target":"/c/Tanki/mods/1.36","existed":false},
    {"name":"disabled","target":"/state/disabled","existed":false},
    {"name":"removed","target":"/c/Tanki","existed":true}])"));
}

}  // namespace
}  // namespace velkaro

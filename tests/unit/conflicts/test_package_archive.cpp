/*
 * Checks how a package gets its id and its list of names: from the file name, from the text of
 * meta.xml, and from a whole archive read by read_package_archive. The archive tests write one
 * package path again and again, with a well-formed zip or with bytes patched by hand, and read it
 * back after each write. Trouble shows as an empty result, not as an error, and the two halves
 * fail separately: names survive an unreadable meta.xml, while a broken directory leaves neither
 * names nor id.
 */
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "conflicts/package_archive.h"
#include "conflicts/package_id.h"
#include "fixtures/zip_package_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::meta_xml;
using test::write_file;
using test::write_zip_package;
using test::ZipEntry;

TEST(PackageIdFromFileName, CutsAVersionAfterTheLastUnderscore) {
  // The extension goes first, then the part after the last underscore if it is made of digits and
  // dots: MyMod_2.0.wotmod becomes MyMod_2.0, then mymod. Nothing is cut when no name would remain
  // ("_1") or when the last part is no version, even if an earlier one is ("mod_1_beta"). A
  // leading dot starts no extension.
  for (auto [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"MyMod_2.0.wotmod", "mymod"},
           {"my_mod_v2.mtmod", "my_mod_v2"},
           {"_1.mtmod", "_1"},
           {"mod_.mtmod", "mod_"},
           {"a_1_b.mtmod", "a_1_b"},
           {"mod_1_beta.mtmod", "mod_1_beta"},
           {"mod_beta_1.2.mtmod", "mod_beta"},
           {".hidden_1", ".hidden"}, {".hidden", ".hidden"},
           {"Прицел_1.0.wotmod", "прицел"},
           {"noext", "noext"},
       }) {
    EXPECT_EQ(package_id_from_file_name(name), id) << name;
  }
}

TEST(MetaXmlId, TheFirstIdElementOrNothing) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string xml;
    std::optional<std::string> id;
  };
  // The first element with the local name "id" decides, at any depth; if it is blank or opens with
  // a child element, a later one is not tried. The text is trimmed and lowered, but the element
  // name must match in case. The document is checked to its end, so trailing text or an unclosed
  // root loses an id already seen.
  for (const auto& c : std::vector<Case>{
           {meta_xml(" My.Mod\n"), "my.mod"},
           {bom + bom + "<root><id>X</id></root>", "x"},
           {"<root><mod:id xmlns:mod=\"urn:m\">Named</mod:id></root>", "named"},
           {"<id>Root</id>", "root"},
           {"<root><a><b><id>deep</id></b></a><id>later</id></root>", "deep"},
           {"<root><id><![CDATA[ Data ]]></id></root>", "data"},
           {"<root><id>\xC2\xA0Ünï\xE3\x80\x80</id></root>", "ünï"},  // Unicode white space and case
           {"<root><id>   </id><id>later</id></root>", std::nullopt},
           {"<root><id></id><id>later</id></root>", std::nullopt},
           {"<root><id><x/>text</id></root>", std::nullopt},
           {"<root><ID>upper</ID></root>", std::nullopt},
           {"<root><ident>no</ident></root>", std::nullopt},
           {"<root><id>a</id></root><second/>", std::nullopt},
           {"<root><id>a</id></root>trailing", std::nullopt},
           {"<root><id>a</id>", std::nullopt},
           {"<root><id>\xff</id></root>", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(meta_xml_id(c.xml), c.id) << c.xml;
  }
}

struct PackageArchiveTest : ::testing::Test {
  test::TempDir dir;
  fs::path package = dir / "mods" / "Some.Mod_1.0.wotmod";
};

TEST_F(PackageArchiveTest, NamesInDirectoryOrderAndTheMetaId) {
  // The third field set to false stores the entry without compression. Names keep the order of the
  // directory, not the alphabet.
  write_zip_package(package, {{"gui\\flash\\a.swf", "a"},
                              {"res/gui/b.swf", "b", false},
                              {"meta.xml", meta_xml("Some.Mod")},
                              {std::string("scripts/\xff.pyc"), "c"}});
  PackageArchive archive = read_package_archive(package);
  EXPECT_EQ(archive.entries,
            (std::vector<std::string>{"gui/flash/a.swf", "res/gui/b.swf", "meta.xml", "scripts/\xEF\xBF\xBD.pyc"}));
  EXPECT_EQ(archive.meta_id, "some.mod");

  // A long archive comment, holding what looks like an end record, is passed over
  // (libzip writes no such comment, so it is set in the end record by hand).
  std::string comment = std::string("PK\x05\x06", 4) + std::string(20000, 'c') + std::string("PK\x05\x06 and more", 13);
  write_zip_package(package, {{"x.swf", std::string(30000, 'x'), false}, {"meta.xml", meta_xml("Commented")}});
  std::string commented = test::read_file(package);
  // With no comment, the last two bytes of a zip are the comment length, low byte first. Here it
  // is 4 + 20000 + 13 = 20017, or 0x4E31, so 0x31 and then 0x4E are written.
  commented[commented.size() - 2] = static_cast<char>(comment.size() & 0xff);
  commented[commented.size() - 1] = static_cast<char>(comment.size() >> 8);
  // A search from the end meets both false signatures before the real record. The last has 13
  // bytes where a record needs 22; the first reads "cc" as its comment length, 25443, with only
  // 19995 bytes left.
  write_file(package, commented + comment);
  EXPECT_EQ(read_package_archive(package).entries, (std::vector<std::string>{"x.swf", "meta.xml"}));
  EXPECT_EQ(read_package_archive(package).meta_id, "commented");

  // A stored meta.xml reads the same; one elsewhere or named otherwise is no meta.xml.
  write_zip_package(package, {{"meta.xml", meta_xml("Stored"), false}});
  EXPECT_EQ(read_package_archive(package).meta_id, "stored");
  for (const char* name : {"Meta.xml", "sub/meta.xml", "meta.xml/"}) {
    write_zip_package(package, {{name, meta_xml("nope")}});
    EXPECT_EQ(read_package_archive(package).meta_id, std::nullopt) << name;
  }
}

TEST_F(PackageArchiveTest, WhatFallsBackToTheFileName) {
  // An encrypted meta.xml: the names still count.
  write_zip_package(package, {{"gui/a.swf", "a"}, {"meta.xml", meta_xml("secret"), true, true}});
  PackageArchive encrypted = read_package_archive(package);
  EXPECT_EQ(encrypted.entries, (std::vector<std::string>{"gui/a.swf", "meta.xml"}));
  // The file name would give some.mod, but the reader leaves the id empty; falling back to the
  // name is up to its caller.
  EXPECT_EQ(encrypted.meta_id, std::nullopt);

  // meta.xml of exactly 1 MiB is read; one byte more is not.
  auto padded = [](std::size_t size) {
    std::string xml = "<root><id>big</id><!--";
    // The 10 is the length of the closing "--></root>". The opening takes 22, so size - 32 fillers
    // give a document of exactly the wanted size.
    xml += std::string(size - xml.size() - 10, 'x');
    return xml + "--></root>";
  };
  write_zip_package(package, {{"meta.xml", padded(kMaxMetaXmlBytes)}});
  EXPECT_EQ(read_package_archive(package).meta_id, "big");
  write_zip_package(package, {{"meta.xml", padded(kMaxMetaXmlBytes + 1)}});
  EXPECT_EQ(read_package_archive(package).meta_id, std::nullopt);

  // Damaged: the directory cut off, the data of meta.xml garbled, or no zip at all.
  write_zip_package(package, {{"meta.xml", meta_xml("whole")}, {"gui/a.swf", std::string(4000, 'a')}});
  std::string bytes = test::read_file(package);
  // Takes away the 22 bytes of the end record and the last 8 of the directory.
  write_file(package, bytes.substr(0, bytes.size() - 30));
  EXPECT_TRUE(read_package_archive(package).entries.empty());
  std::string garbled = bytes;
  // The first match is the name in the local header, and garbling starts right behind it. The
  // directory at the end of the file is untouched, so both names are still read.
  auto data = garbled.find("meta.xml") + 8;
  for (std::size_t i = data; i < data + 20; ++i) garbled[i] = static_cast<char>(garbled[i] ^ 0x5a);
  write_file(package, garbled);
  PackageArchive damaged = read_package_archive(package);
  EXPECT_EQ(damaged.entries.size(), 2u);
  EXPECT_EQ(damaged.meta_id, std::nullopt);
  // A stored meta.xml whose bytes no longer match its CRC-32.
  write_zip_package(package, {{"meta.xml", meta_xml("stored"), false}});
  std::string stored = test::read_file(package);
  // Ids are lowered, so "Stored" would give the same id and the XML stays well formed: the
  // checksum alone can reject it.
  stored[stored.find("stored")] = 'S';
  write_file(package, stored);
  EXPECT_EQ(read_package_archive(package).entries.size(), 1u);
  EXPECT_EQ(read_package_archive(package).meta_id, std::nullopt);
  write_file(package, "PK\x03\x04 but nothing more");
  EXPECT_TRUE(read_package_archive(package).entries.empty());
  EXPECT_TRUE(read_package_archive(dir / "none.wotmod").entries.empty());
}

// Directory fields that lie about sizes, offsets and counts: never more than the
// stated size is inflated, and nothing is read from outside the file.
TEST_F(PackageArchiveTest, LyingDirectoryFields) {
  auto put32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto put16 = [](std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
  };
  // A readable meta.xml, and one of 2 MiB deflated to a few KiB.
  const std::string big = "<root><id>big</id><!--" + std::string(2 * kMaxMetaXmlBytes, 'x') + "--></root>";
  struct Archive {
    std::string bytes;
    std::size_t end = 0;   // the end record, no comment
    std::size_t meta = 0;  // the directory header of meta.xml
  };
  auto archive_of = [&](const std::string& xml) {
    write_zip_package(package, {{"gui/a.swf", "a"}, {"meta.xml", xml}});
    Archive a{test::read_file(package)};
    // An end record without a comment is 22 bytes long. The last "meta.xml" in the file is the one
    // in the directory, where 46 fixed bytes come before the name.
    a.end = a.bytes.size() - 22;
    a.meta = a.bytes.rfind("meta.xml") - 46;
    return a;
  };
  const Archive small = archive_of(meta_xml("Small.Mod")), large = archive_of(big);
  // The unchanged archive must give its id, or the missing ids below would prove nothing about the
  // lies.
  write_file(package, small.bytes);
  ASSERT_EQ(read_package_archive(package).meta_id, "small.mod");
  struct Case {
    const char* what;
    const Archive& base;
    std::function<void(std::string&, const Archive&)> lie;
    std::size_t names;
  };
  // Offsets 20, 24 and 42 of a directory header hold the packed size, the full size and the place
  // of the local header; a lie there costs the id but keeps both names. Offsets 10, 12 and 16 of
  // the end record hold the entry count, the directory's size and its place; a lie there leaves no
  // names. 0xfffffff0 is near the 32-bit limit, so a sum kept in 32 bits would wrap: adding 32
  // gives 16.
  for (const auto& c : std::vector<Case>{
           {"2 MiB claiming 1 MiB", large, [&](std::string& b, const Archive& a) { put32(b, a.meta + 24, kMaxMetaXmlBytes); }, 2},
           {"claiming 10 bytes", small, [&](std::string& b, const Archive& a) { put32(b, a.meta + 24, 10); }, 2},
           {"meta.xml past the end", small, [&](std::string& b, const Archive& a) { put32(b, a.meta + 42, 0xfffffff0); }, 2},
           {"its data past the end", small, [&](std::string& b, const Archive& a) { put32(b, a.meta + 20, 0xfffffff0); }, 2},
           {"the directory past the end", small, [&](std::string& b, const Archive& a) { put32(b, a.end + 16, 0xfffffff0); }, 0},
           {"its size overflowing", small, [&](std::string& b, const Archive& a) { put32(b, a.end + 12, 0xfffffff0); }, 0},
           {"more entries than it holds", small, [&](std::string& b, const Archive& a) { put16(b, a.end + 10, 0xfffe); }, 0},
           {"zip64 markers without their records", small,
            [&](std::string& b, const Archive& a) {
              // These all-ones values say that the real ones are in zip64 records, and this
              // archive has none.
              put16(b, a.end + 10, 0xffff);
              put32(b, a.end + 16, 0xffffffff);
            },
            0},
       }) {
    std::string bytes = c.base.bytes;
    c.lie(bytes, c.base);
    write_file(package, bytes);
    PackageArchive archive = read_package_archive(package);
    EXPECT_EQ(archive.entries.size(), c.names) << c.what;
    EXPECT_EQ(archive.meta_id, std::nullopt) << c.what;
  }
}

TEST_F(PackageArchiveTest, NothingWaitsOrFillsMemory) {
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(package, kind);
    auto start = std::chrono::steady_clock::now();
    // A read that blocks would stall here; the time limit below catches one that ends but takes
    // too long.
    PackageArchive archive = read_package_archive(package);
    EXPECT_TRUE(archive.entries.empty()) << test::hostile_name(kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << test::hostile_name(kind);
  }
}

TEST_F(PackageArchiveTest, AtMostTheFirstHundredThousandNames) {
  std::vector<ZipEntry> entries;
  // Five names too many, with meta.xml behind them, so the search for it has to go on after the
  // list of names is full.
  for (std::size_t i = 0; i < kMaxArchiveNames + 5; ++i) entries.push_back({std::to_string(i), "", false});
  entries.push_back({"meta.xml", meta_xml("after.the.cap"), false});
  write_zip_package(package, entries);
  PackageArchive archive = read_package_archive(package);
  ASSERT_EQ(archive.entries.size(), kMaxArchiveNames);
  EXPECT_EQ(archive.entries.back(), std::to_string(kMaxArchiveNames - 1));
  EXPECT_EQ(archive.meta_id, "after.the.cap");
}

TEST_F(PackageArchiveTest, NamesBeyondTheirByteCapMakeNoArchive) {
  // Long names of exactly the cap in total, meta.xml among them; then one byte more.
  auto names_of = [](std::size_t total) {
    std::vector<ZipEntry> entries{{"meta.xml", meta_xml("long.names"), false}};
    std::size_t left = total - entries[0].name.size();
    for (std::size_t i = 0; left > 0; ++i) {
      std::string name = std::to_string(i) + "/";
      // The index in front keeps the names distinct, and 64,000 stays below the 65,535 bytes that
      // a zip name may have. The last name takes just the bytes left, so the total is exact.
      name.resize(std::min<std::size_t>(left, 64'000), 'n');
      left -= name.size();
      entries.push_back({std::move(name), "", false});
    }
    return entries;
  };
  write_zip_package(package, names_of(kMaxArchiveNameBytes));
  PackageArchive at_cap = read_package_archive(package);
  // meta.xml and 66 long names: 65 full ones and a last one that fills the rest.
  EXPECT_EQ(at_cap.entries.size(), 67u);
  EXPECT_EQ(at_cap.meta_id, "long.names");

  write_zip_package(package, names_of(kMaxArchiveNameBytes + 1));
  PackageArchive past = read_package_archive(package);
  // Unlike the cap on the number of names, which shortens the list, this one drops everything, the
  // id included.
  EXPECT_TRUE(past.entries.empty());
  EXPECT_EQ(past.meta_id, std::nullopt);
}

}  // namespace
}  // namespace velkaro

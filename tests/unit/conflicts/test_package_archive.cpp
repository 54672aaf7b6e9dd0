#include <chrono>

#include <gtest/gtest.h>

#include "conflicts/package_archive.h"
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
  commented[commented.size() - 2] = static_cast<char>(comment.size() & 0xff);
  commented[commented.size() - 1] = static_cast<char>(comment.size() >> 8);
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
  EXPECT_EQ(encrypted.meta_id, std::nullopt);

  // meta.xml of exactly 1 MiB is read; one byte more is not.
  auto padded = [](std::size_t size) {
    std::string xml = "<root><id>big</id><!--";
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
  write_file(package, bytes.substr(0, bytes.size() - 30));
  EXPECT_TRUE(read_package_archive(package).entries.empty());
  std::string garbled = bytes;
  auto data = garbled.find("meta.xml") + 8;
  for (std::size_t i = data; i < data + 20; ++i) garbled[i] = static_cast<char>(garbled[i] ^ 0x5a);
  write_file(package, garbled);
  PackageArchive damaged = read_package_archive(package);
  EXPECT_EQ(damaged.entries.size(), 2u);
  EXPECT_EQ(damaged.meta_id, std::nullopt);
  // A stored meta.xml whose bytes no longer match its CRC-32.
  write_zip_package(package, {{"meta.xml", meta_xml("stored"), false}});
  std::string stored = test::read_file(package);
  stored[stored.find("stored")] = 'S';
  write_file(package, stored);
  EXPECT_EQ(read_package_archive(package).entries.size(), 1u);
  EXPECT_EQ(read_package_archive(package).meta_id, std::nullopt);
  write_file(package, "PK\x03\x04 but nothing more");
  EXPECT_TRUE(read_package_archive(package).entries.empty());
  EXPECT_TRUE(read_package_archive(dir / "none.wotmod").entries.empty());
}

TEST_F(PackageArchiveTest, NothingWaitsOrFillsMemory) {
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(package, kind);
    auto start = std::chrono::steady_clock::now();
    PackageArchive archive = read_package_archive(package);
    EXPECT_TRUE(archive.entries.empty()) << test::hostile_name(kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << test::hostile_name(kind);
  }
}

TEST_F(PackageArchiveTest, AtMostTheFirstHundredThousandNames) {
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < kMaxArchiveNames + 5; ++i) entries.push_back({std::to_string(i), "", false});
  entries.push_back({"meta.xml", meta_xml("after.the.cap"), false});
  write_zip_package(package, entries);
  PackageArchive archive = read_package_archive(package);
  ASSERT_EQ(archive.entries.size(), kMaxArchiveNames);
  EXPECT_EQ(archive.entries.back(), std::to_string(kMaxArchiveNames - 1));
  EXPECT_EQ(archive.meta_id, "after.the.cap");
}

}  // namespace
}  // namespace velkaro

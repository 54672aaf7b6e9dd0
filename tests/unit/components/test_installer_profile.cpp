/*
 * Tests of reading component names out of an installer's ini profile. The names come from the
 * Components key of the Setup section, and the cases cover how its items are split and cleaned.
 * The rest checks that a missing file, a file that is no profile and broken ini text give errors a
 * caller can tell apart.
 */
#include <gtest/gtest.h>

#include "components/installer_profile.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::write_file;

TEST(InstallerProfile, ComponentNamesFromTheSetupList) {
  test::TempDir dir;
  struct Case {
    std::string components;
    std::vector<std::string> names;
  };
  // Each item loses its outer spaces and leading exclamation marks, then everything up to its last
  // slash of either kind. So "!!Category\b" gives b, and "cat\" gives an empty name, which is
  // dropped. In "a/!b" the mark is not at the start of the item, so it stays. Repeated names are
  // kept.
  for (const auto& c : std::vector<Case>{
           {"a,b,,c", {"a", "b", "c"}},
           {"!a, !!Category\\b", {"a", "b"}},
           {"cat\\sub\\a, cat/b ", {"a", "b"}},
           {"cat\\,x", {"x"}},
           {"", {}},
           {"Same,Same", {"Same", "Same"}},
           {"a/!b", {"!b"}},
       }) {
    write_file(dir / "profile.ini", "[Setup]\r\nLang=ru\r\nComponents=" + c.components + "\r\n");
    auto names = read_installer_profile(dir / "profile.ini");
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, c.names) << c.components;
  }
  // UTF-16 with its byte-order mark reads the same.
  write_file(dir / "utf16.ini", test::utf16le_with_bom("[Setup]\r\nComponents=!Главное\\прицел,b\r\n"));
  EXPECT_EQ(*read_installer_profile(dir / "utf16.ini"), (std::vector<std::string>{"прицел", "b"}));
}

TEST(InstallerProfile, WhatIsNotAProfile) {
  test::TempDir dir;
  // Section and key names are matched with their exact case, so "[setup]" and "components" do not
  // count. An empty file gets the same answer.
  for (const char* text : {"[setup]\nComponents=a\n", "[Setup]\ncomponents=a\n", "[Other]\nComponents=a\n", ""}) {
    write_file(dir / "p.ini", text);
    auto names = read_installer_profile(dir / "p.ini");
    ASSERT_FALSE(names) << text;
    EXPECT_EQ(error_code(names.error()), ErrorCode::ProfileCode);
    EXPECT_EQ(names.error().text(), "not an installer profile");
  }
  write_file(dir / "p.ini", "[Setup\nComponents=a\n");
  auto broken = read_installer_profile(dir / "p.ini");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("ini: ")) << broken.error().text();
  // Bad syntax carries a machine-readable reason.
  EXPECT_EQ(serialize_app_error(broken.error()).value("reason", ""), "ini_syntax");

  fs::create_directories(dir / "folder.ini");
  // A folder under the profile's name is reported just like a file that does not exist, and
  // without a reason field.
  for (const fs::path& path : {dir / "none.ini", dir / "folder.ini"}) {
    auto missing = read_installer_profile(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_code(missing.error()), ErrorCode::ProfileMissing);
    EXPECT_EQ(missing.error().text(), "no file " + path.native());
    EXPECT_FALSE(serialize_app_error(missing.error()).contains("reason"));
  }
  // Nothing waits on a FIFO or reads a device without end.
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(dir / "hostile.ini", kind);
    EXPECT_FALSE(read_installer_profile(dir / "hostile.ini")) << test::hostile_name(kind);
  }
}

}  // namespace
}  // namespace velkaro

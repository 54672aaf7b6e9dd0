/*
 * Checks the key that stands for a folder when paths are compared, along with same_path and
 * path_key_inside, which answer questions about equal and nested paths. Texts in Windows form
 * follow Windows rules, while other paths are tidied but keep their case.
 */
#include <gtest/gtest.h>

#include "clients/path_key.h"

namespace velkaro {
namespace {

TEST(PathKey, WindowsTexts) {
  // A drive letter marks the Windows form, even with forward slashes. Trailing separators go,
  // except for the one that makes a drive root.
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"C:\\", "c:\\"},
      {"C:\\Games\\\\", "c:\\games"},
      {"D:/Mods/", "d:\\mods"},
      {"C:/Games/Tanki/", "c:\\games\\tanki"},
      {"C:\\ИГРЫ\\ΟΔΟΣ", "c:\\игры\\οδος"},  // full Unicode mapping, final sigma
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.path), c.key) << c.path;
}

TEST(PathKey, LinuxPathsAreNormalisedButKeepTheirCase) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/home/u/Games/Tanki/", "/home/u/Games/Tanki"},
      {"/home//u/./Games", "/home/u/Games"},
      {"/home/u/../v", "/home/u/../v"},  // no file-system access, no ".." folding
      {"games/tanki", "games/tanki"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.path), c.key) << c.path;

  // Equality follows from the keys, so the two forms of a Windows path match while Linux names
  // that differ in case do not.
  EXPECT_TRUE(same_path("/home/u/Games/Tanki", "/home/u//Games/Tanki/"));
  EXPECT_FALSE(same_path("/home/u/Games/Tanki", "/home/u/games/tanki"));
  EXPECT_TRUE(same_path("C:/Games/Tanki/", "c:\\games\\tanki"));
}

TEST(PathKey, InsideAFolder) {
  EXPECT_TRUE(path_key_inside(path_key("/g/Tanki/win64/Tanki.exe"), path_key("/g/Tanki")));
  EXPECT_TRUE(path_key_inside(path_key("/g/Tanki/win64/Tanki.exe"), path_key("/g/Tanki/")));
  // "/g/Tank" is a prefix of the text but not a parent folder, so the match has to end at a
  // separator.
  EXPECT_FALSE(path_key_inside(path_key("/g/Tanki/win64/Tanki.exe"), path_key("/g/Tank")));
  // A folder is not inside itself.
  EXPECT_FALSE(path_key_inside(path_key("/g/Tanki"), path_key("/g/Tanki")));
  // A root never counts as holding the game.
  EXPECT_FALSE(path_key_inside(path_key("/g/Tanki.exe"), path_key("/")));
  EXPECT_TRUE(path_key_inside(path_key("D:\\Games\\Tanki\\win64\\Tanki.exe"), path_key("D:\\games\\tanki\\")));
  EXPECT_FALSE(path_key_inside(path_key("D:\\Tanki.exe"), path_key("D:\\")));
}

}  // namespace
}  // namespace velkaro

// The link scheme's registration: the desktop entry and the default handler.
#include <gtest/gtest.h>

#include "platform/url_scheme.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Neither the data nor the config folder is made by hand for the entry, so apply() must cope with
// a missing applications folder.
TEST(UrlSchemeRegistration, WritesTheEntryAndTheDefaultHandlerKeepingOtherLines) {
  TempDir dir;
  UrlSchemeRegistration registration{dir / "data/applications/ru.durnevaro.manager.desktop",
                                     dir / "config/mimeapps.list", "/opt/my apps/velkaro-manager", "durnevaro"};
  // One line belongs to another type and must survive; the other names an older handler for the
  // same scheme and must be replaced.
  write_file(registration.mimeapps_file,
             "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/durnevaro=old.desktop\n");
  ASSERT_TRUE(registration.apply());

  std::string entry = read_file(registration.entry_file);
  // %u is where the launcher puts the clicked link; the quotes keep a program path with a space in
  // one piece.
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/velkaro-manager\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/durnevaro;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=ru.durnevaro.manager\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nNoDisplay=true\n"), std::string::npos) << entry;
  std::string mimeapps = read_file(registration.mimeapps_file);
  EXPECT_NE(mimeapps.find("text/html=browser.desktop"), std::string::npos) << mimeapps;
  EXPECT_NE(mimeapps.find("x-scheme-handler/durnevaro=ru.durnevaro.manager.desktop\n"), std::string::npos)
      << mimeapps;
  EXPECT_EQ(mimeapps.find("old.desktop"), std::string::npos) << mimeapps;
  // Values in this group are lists, hence the semicolon that the default handler's line does not
  // have.
  EXPECT_NE(mimeapps.find("[Added Associations]\nx-scheme-handler/durnevaro=ru.durnevaro.manager.desktop;"),
            std::string::npos)
      << mimeapps;

  // A second run changes nothing.
  ASSERT_TRUE(registration.apply());
  EXPECT_EQ(read_file(registration.mimeapps_file), mimeapps);
}

TEST(UrlSchemeRegistration, AnUnreadableHandlerListIsKeptAndAnOddEntryReplaced) {
  TempDir dir;
  UrlSchemeRegistration registration{dir / "applications/ru.durnevaro.manager.desktop", dir / "mimeapps.list",
                                     "/bin/x", "durnevaro"};
  // The user's associations are not thrown away because the file could not be read.
  test::make_hostile_file(registration.mimeapps_file, test::HostileFile::Sparse);
  EXPECT_FALSE(registration.apply());
  // Still above 1 GiB (1u << 30 is 1073741824 bytes), so the failed run did not put a short new
  // list in its place.
  EXPECT_GT(std::filesystem::file_size(registration.mimeapps_file), 1u << 30);

  std::filesystem::remove(registration.mimeapps_file);
  // Opening a FIFO for reading blocks until a writer appears. The entry has to be replaced by a
  // regular file, or the read_file below would hang too.
  test::make_hostile_file(registration.entry_file, test::HostileFile::Fifo);
  ASSERT_TRUE(registration.apply());
  EXPECT_EQ(read_file(registration.entry_file), registration.entry_text());
}

TEST(UrlSchemeRegistration, FailsWhereAFolderStandsForTheEntry) {
  TempDir dir;
  UrlSchemeRegistration registration{dir / "entry", dir / "mimeapps.list", "/bin/x", "durnevaro"};
  // A file inside makes "entry" a folder that is not empty, so no file can be renamed over it.
  write_file(dir / "entry/inside", "x");
  EXPECT_FALSE(registration.apply());
  // A line break in the program path would start a second Exec line in the entry, so the whole
  // registration is refused.
  UrlSchemeRegistration line_break{dir / "e2", dir / "m2", "/bin/x\nExec=evil", "durnevaro"};
  EXPECT_FALSE(line_break.apply());
}

}  // namespace
}  // namespace velkaro

/*
 * Checks the INI reader and writer on whole files and raw bytes. load_ini has three outcomes which
 * the tests keep apart: an error for a file that cannot be read or parsed, an empty optional where
 * there is no INI file, and a document. Values are written unescaped, so the writer has to refuse
 * line breaks, and a refused write leaves the previous file as it was.
 */
#include <gtest/gtest.h>

#include "deploy/ini.h"
#include "fsx/fsx.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

// Puts the high byte first after the FE FF mark, so "[" becomes 00 5B.
std::string utf16be(std::string_view utf8) {
  std::string out = "\xFE\xFF";
  for (char16_t u : utf8_to_utf16(utf8)) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

TEST(IniTest, WritesUtf16WithCrLfAndNothingEscaped) {
  test::TempDir dir;
  IniDocument doc;
  doc.set("install", "client", "C:\\Games\\Мир танков");
  doc.set("files", "count", "0");
  doc.set("install", "mods", "a=b;\"c\"");
  doc.set("install", "client", "D:\\Other");  // replaced in place
  auto path = dir / "sub" / "x.ini";
  ASSERT_TRUE(write_ini_file(path, doc));
  // The client key keeps its first position although it was set again last. A line is split at its
  // first "=", so the value a=b;"c" survives the round trip.
  EXPECT_EQ(test::read_file(path), test::utf16le_file_bytes("[install]\r\nclient=D:\\Other\r\nmods=a=b;\"c\"\r\n\r\n[files]\r\ncount=0\r\n"));

  auto back = load_ini(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->get("install", "client"), "D:\\Other");
  EXPECT_EQ((*back)->get("install", "mods"), "a=b;\"c\"");
}

TEST(IniTest, ReadsWhateverEncodingAndStyle) {
  const std::string text =
      "top=ignored\n"
      "; comment\r\n"
      "# comment\n"
      "  [ install ]  \n"
      "client = C:\\Games\\Tanki  \n"
      "mods: C:\\Games\\Tanki\\mods\n"
      "quoted=\"a\\tb\"\n"
      "empty=\n"
      "\n"
      "[install]\n"
      "client=second section\n"
      "[other]\r"
      "key=1\n"
      "key=2\n"
      "=no key\n"
      "last=no line end";
  // The same text as plain UTF-8, UTF-8 with a mark, and UTF-16 in both byte orders must give the
  // same values.
  for (const std::string& bytes : std::vector<std::string>{text, "\xEF\xBB\xBF" + text, test::utf16le_file_bytes(text), utf16be(text)}) {
    auto doc = parse_ini_text(whatwg_decode(bytes));
    ASSERT_TRUE(doc) << doc.error();
    // The first value wins, even across repeated sections: neither "second section" nor key=2
    // replaces the earlier one.
    EXPECT_EQ(doc->get("install", "client"), "C:\\Games\\Tanki");
    EXPECT_EQ(doc->get("install", "mods"), "C:\\Games\\Tanki\\mods");
    EXPECT_EQ(doc->get("install", "quoted"), "\"a\\tb\"");
    EXPECT_EQ(doc->get("install", "empty"), "");
    EXPECT_EQ(doc->get("install", "top"), std::nullopt);
    EXPECT_EQ(doc->get("Install", "client"), std::nullopt);
    EXPECT_EQ(doc->get("other", "key"), "1");
    EXPECT_EQ(doc->get("other", ""), "no key");
    EXPECT_EQ(doc->get("other", "last"), "no line end");
  }
}

TEST(IniTest, LoadFailuresAndAbsence) {
  test::TempDir dir;
  // The dereference reaches the optional inside a successful result: absence is not an error.
  EXPECT_FALSE(*load_ini(dir / "missing.ini"));
  EXPECT_FALSE(*load_ini(dir.path()));  // a folder is no INI file
  test::make_hostile_file(dir / "fifo.ini", test::HostileFile::Fifo);
  EXPECT_FALSE(*load_ini(dir / "fifo.ini"));  // nor a FIFO, and nothing waits for it
  // A manifest over the limit is unreadable, never an empty manifest.
  test::write_sparse_file(dir / "big.ini", fsx::kRecordReadLimit + 1);
  auto big = load_ini(dir / "big.ini");
  ASSERT_FALSE(big);
  EXPECT_EQ(error_code(big.error()), ErrorCode::Io);
  EXPECT_TRUE(fsx::is_too_large(big.error()));

  for (auto [bad, where] : {std::pair<const char*, const char*>{"[install\nclient=x\n", "ini: 1:"},
                            {"[install]\nclient=x\njust words\n", "ini: 3:"}}) {
    test::write_file(dir / "bad.ini", bad);
    auto doc = load_ini(dir / "bad.ini");
    ASSERT_FALSE(doc) << bad;
    EXPECT_EQ(error_code(doc.error()), ErrorCode::Io);
    EXPECT_TRUE(doc.error().text().starts_with(where)) << doc.error().text();
  }
}

TEST(IniTest, WriteRefusesLineBreaksAndKeepsTheOldFile) {
  test::TempDir dir;
  auto path = dir / "m.ini";
  IniDocument good;
  good.set("install", "client", "C:\\Games");
  ASSERT_TRUE(write_ini_file(path, good));
  const std::string before = test::read_file(path);

  // Written as it is, the first value would read back as a new section named evil.
  for (auto [key, value] : {std::pair<std::string, std::string>{"client", "a\r\n[evil]"}, {"client", "a\nb"},
                            {"bad\rkey", "v"}}) {
    IniDocument doc;
    doc.set("install", key, value);
    auto r = write_ini_file(path, doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_code(r.error()), ErrorCode::InvalidPath);
  }
  EXPECT_EQ(test::read_file(path), before);

  // A non-empty folder where the file must go.
  test::write_file(dir / "taken.ini" / "inside", "x");
  auto r = write_ini_file(dir / "taken.ini", good);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ErrorCode::Io);
}

TEST(IniTest, ListValues) {
  // Items are trimmed and blank ones dropped, so stray commas do no harm.
  EXPECT_EQ(split_ini_list(" a, ,b , ,c,,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_ini_list(" , ").empty());
  EXPECT_TRUE(split_ini_list("").empty());
}

}  // namespace
}  // namespace velkaro

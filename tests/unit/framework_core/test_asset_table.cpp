// The asset table: exact keys, a brotli stream per entry, and its script hashes.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "framework_core/asset_table.h"

namespace velkaro {
namespace {

// The size goes in as the room available and comes back as the bytes written, so the buffer has to
// be cut to it; otherwise zero bytes would trail the stream.
std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table laid out the way the generator lays it out.
struct Fixture {
  std::string index = "<!doctype html><title>x</title>";
  // 200014 characters that are nearly all alike pack into a tiny stream, so unpacking has to grow
  // far beyond the size of its input.
  std::string script = std::string(200000, 'j') + "console.log(1)";
  // The packed forms are made from the two texts above, and the next two from these, so the order
  // of declaration matters.
  std::string packed_index = brotli(index), packed_script = brotli(script);
  std::string broken = packed_script.substr(0, packed_script.size() / 2);
  std::string trailing = packed_index + "zz";
  std::vector<AssetEntry> entries;
  std::vector<std::int32_t> slots;
  std::uint32_t seed = 0;
  std::array<std::string_view, 1> index_hashes{"'sha256-page'"};
  std::vector<PageScriptHashes> pages;

  Fixture() {
    entries = {{"/index.html", packed_index},
               {"/assets/index-abc.js", packed_script},
               {"/assets/broken.js", broken},
               {"/assets/trailing.html", trailing}};
    // Looks for a seed that gives each of the four keys a slot of its own among eight, where -1
    // marks a free one. After a clash the slots are cleared and the next seed is tried, so a
    // lookup needs just one probe.
    for (;; ++seed) {
      slots.assign(8, -1);
      bool clash = false;
      for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
        auto& slot = slots[asset_key_hash(entries[i].key, seed) % slots.size()];
        clash = slot >= 0;
        slot = static_cast<std::int32_t>(i);
      }
      if (!clash) break;
    }
    pages = {{"/index.html", index_hashes}};
  }
  AssetTable table() const { return AssetTable(entries, slots, seed, pages); }
};

TEST(AssetTable, ExactKeysDecompressAnew) {
  Fixture f;
  auto table = f.table();
  EXPECT_EQ(table.get("/index.html"), f.index);
  EXPECT_EQ(table.get("/assets/index-abc.js"), f.script);
  // Asked again after another key, to show that an answer does not depend on earlier calls.
  EXPECT_EQ(table.get("/index.html"), f.index);
  // No slash is added or dropped, case counts, and "/" does not stand for the index page.
  for (const char* missing : {"/index.html/", "index.html", "/INDEX.HTML", "/index.htm", "", "/"}) {
    EXPECT_EQ(table.get(missing), std::nullopt) << missing;
  }
}

// Half a stream, a whole stream with two bytes after it and plain text all give nullopt; no partly
// unpacked text is handed out.
TEST(AssetTable, BrokenOrOverlongStreamsAreMissing) {
  Fixture f;
  auto table = f.table();
  EXPECT_EQ(table.get("/assets/broken.js"), std::nullopt);
  EXPECT_EQ(table.get("/assets/trailing.html"), std::nullopt);
  EXPECT_EQ(brotli_decode("not brotli at all"), std::nullopt);
}

TEST(AssetTable, ScriptHashesAreTheGlobalOnesThenThePagesOwn) {
  Fixture f;
  auto table = f.table();
  std::vector<std::string> global{"'sha256-bridge'"};
  EXPECT_EQ(table.script_hashes("/index.html", global), (std::vector<std::string>{"'sha256-bridge'", "'sha256-page'"}));
  EXPECT_EQ(table.script_hashes("/other.html", global), global);
}

TEST(AssetTable, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-X.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/a.CSS"), "text/css");
  EXPECT_EQ(content_type_for("/assets/f-400-normal-h.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/previews/a.png"), "image/png");
  // The dot belongs to the folder, not to the file name, so there is no extension and the general
  // binary type is used.
  EXPECT_EQ(content_type_for("/dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace velkaro

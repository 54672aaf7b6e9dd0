// velkaro-asset-gen DIST OUT.cpp: compiles the page's build output into the asset table.
// Every regular file under DIST becomes one entry keyed by its path with a leading "/",
// compressed with brotli as one stream; the keys are laid out in a hash table whose seed
// is searched here so that no two keys share a slot.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The same hash as velkaro::asset_key_hash.
std::uint32_t key_hash(const std::string& key, std::uint32_t seed) {
  // The seed enters the starting value, so another seed spreads the same keys differently. The
  // arithmetic wraps at 32 bits, and the generated table works only while the lookup does exactly
  // the same steps.
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : key) {
    // Where char is signed, a byte above 127 would become negative and change the upper bits of
    // the hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // Goes in as the room available and comes back as the length written.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    // Empty stands for failure. It cannot be mistaken for a result, since even empty input
    // compresses to at least one byte.
    return {};
  }
  out.resize(size);
  return out;
}

// Octal escapes have exactly three digits, so a digit that follows cannot join them: byte 1 and
// then the character 2 give \001\062. After 40 bytes the literal is closed and reopened on the
// next line, and the compiler joins the pieces.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
    if (++column == 40) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  return out + "\"";
}

std::string quoted_key(const std::string& key) {
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velkaro-asset-gen DIST OUT.cpp\n";
    return 2;
  }
  fs::path dist = argv[1];
  std::error_code ec;
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    std::cerr << "velkaro-asset-gen: " << dist << " holds no index.html\n";
    return 1;
  }
  struct Entry {
    std::string key;
    std::string data;
  };
  std::vector<Entry> entries;
  // An error in ec ends the loop and is reported after it, so a partial walk does not yield a
  // table.
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // DIST/assets/app.js becomes /assets/app.js, with forward slashes on every platform.
    std::string key = "/" + fs::relative(it->path(), dist).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof()) {
      std::cerr << "velkaro-asset-gen: cannot read " << it->path() << "\n";
      return 1;
    }
    std::string packed = compress(bytes.str());
    if (packed.empty()) {
      std::cerr << "velkaro-asset-gen: cannot compress " << it->path() << "\n";
      return 1;
    }
    entries.push_back({key, std::move(packed)});
  }
  if (ec) {
    std::cerr << "velkaro-asset-gen: " << ec.message() << "\n";
    return 1;
  }
  // Directory order is unspecified. Sorting makes equal input give equal output, and it must come
  // before the slots, which store positions in this order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // Grows to a power of two that is at least twice the number of entries: three entries give 8
  // slots.
  std::size_t slot_count = 1;
  while (slot_count < entries.size() * 2) slot_count *= 2;
  std::uint32_t seed = 0;
  std::vector<std::int32_t> slots;
  // Tries one seed after another from an empty table, where -1 marks a free slot, until each key
  // lands alone. After 1000000 failed seeds the table doubles and the search starts over.
  for (;; ++seed) {
    slots.assign(slot_count, -1);
    bool clash = false;
    for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
      auto& slot = slots[key_hash(entries[i].key, seed) % slot_count];
      if (slot >= 0) clash = true;
      slot = static_cast<std::int32_t>(i);
    }
    if (!clash) break;
    if (seed > 1000000) {
      slot_count *= 2;
      seed = 0;
    }
  }

  std::ostringstream out;
  out << "// Made by velkaro-asset-gen from the page's build output; not to be edited.\n"
         "#include \"framework/page_assets.h\"\n\nnamespace velkaro {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << "\n";
    out << "constexpr char kData" << i << "[] =\n    " << literal(entries[i].data) << ";\n\n";
  }
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The size is written out because the array has a closing zero byte more than the data, and
    // the data may hold zeros itself.
    out << "    {" << quoted_key(entries[i].key) << ", {kData" << i << ", " << entries[i].data.size() << "}},\n";
  }
  out << "};\n\nconstexpr std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < slots.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << slots[i] << ",";
  // The entry documents carry no inline script of their own: their own hash lists are empty.
  out << "\n};\n\nconstexpr PageScriptHashes kPageHashes[] = {\n";
  for (const auto& e : entries) {
    if (e.key.ends_with(".html")) out << "    {" << quoted_key(e.key) << ", {}},\n";
  }
  out << "};\n\n}  // namespace\n\n"
         "const AssetTable& page_assets() {\n"
         "  static const AssetTable table(kEntries, kSlots, "
      << seed << "u, kPageHashes);\n  return table;\n}\n\n}  // namespace velkaro\n";

  fs::path target = argv[2];
  fs::create_directories(target.parent_path(), ec);
  fs::path temp = target;
  // Written beside the target and then renamed over it, so a failed write leaves the old output in
  // place. The block closes the file before the rename.
  temp += ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
      std::cerr << "velkaro-asset-gen: cannot write " << temp << "\n";
      return 1;
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::cerr << "velkaro-asset-gen: " << ec.message() << "\n";
    return 1;
  }
  return 0;
}

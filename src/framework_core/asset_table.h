// The page's built files compiled into the program: one brotli stream per file, found by
// exact key ("/index.html") through a hash table laid out at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro {

struct AssetEntry {
  std::string_view key;
  // The brotli stream.
  std::string_view data;
};

struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// The 32-bit FNV-1a hash of the key, started from the seed; the generator and the lookup
// share it.
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed);

class AssetTable {
 public:
  // slots: one index into entries per slot (or -1), asset_key_hash(key, seed) % slots.size()
  // being the slot of each key; no two keys share a slot.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::int32_t> slots, std::uint32_t seed,
             std::span<const PageScriptHashes> page_hashes = {})
      : entries_(entries), slots_(slots), seed_(seed), page_hashes_(page_hashes) {}

  // The decompressed bytes; none for a key not in the table or a broken stream.
  std::optional<std::string> get(std::string_view key) const;
  // The global script hashes followed by the page's own.
  std::vector<std::string> script_hashes(std::string_view key, std::span<const std::string> global) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
  std::span<const std::int32_t> slots_;
  std::uint32_t seed_;
  std::span<const PageScriptHashes> page_hashes_;
};

// A whole brotli stream decoded; none when it is broken or ends early.
std::optional<std::string> brotli_decode(std::string_view stream);

// The content type the page's files are served with, by extension.
std::string_view content_type_for(std::string_view path);

}  // namespace velkaro

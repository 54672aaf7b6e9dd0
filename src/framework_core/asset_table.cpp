/*
 * Finds a page file with one hash probe, decompresses it anew on each request and picks a content
 * type from the extension. A request for a file goes through find, and the bytes of the entry it
 * returns go to brotli_decode. The table holds only spans and views, so the arrays it was built
 * from must outlive it.
 */
#include "framework_core/asset_table.h"

#include <brotli/decode.h>

#include <memory>

#include "text/utf8.h"

namespace velkaro {

std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  // One probe is enough because no two keys of the table share a slot; the seed must be the one
  // the slots were laid out with.
  std::int32_t index = slots_[asset_key_hash(key, seed_) % slots_.size()];
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
  const AssetEntry& entry = entries_[static_cast<std::size_t>(index)];
  // A key outside the table can still land on an occupied slot, so the stored key decides.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->data);
}

std::vector<std::string> AssetTable::script_hashes(std::string_view key, std::span<const std::string> global) const {
  std::vector<std::string> out(global.begin(), global.end());
  for (const auto& page : page_hashes_) {
    if (page.key != key) continue;
    for (auto h : page.hashes) out.emplace_back(h);
  }
  return out;
}

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::uint8_t buffer[65536];
  while (true) {
    std::size_t available_out = sizeof(buffer);
    std::uint8_t* next_out = buffer;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote: with 65000 of 65536 bytes still free, 536
    // are added. This comes before the result is looked at, so the last piece is kept.
    out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are not part of it.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // The decoder has moved next_in and available_in itself, so the next round resumes there with
    // an emptied buffer.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or the input ended before the stream did.
    return std::nullopt;
  }
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and the slash
  // at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = ascii_lower(path.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"mp3", "audio/mpeg"},       {"ogg", "audio/ogg"},         {"wav", "audio/wav"},
      {"mp4", "video/mp4"},        {"webm", "video/webm"},       {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace velkaro

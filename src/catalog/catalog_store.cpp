#include "catalog/catalog_store.h"

#include <mutex>
#include <string>
#include <system_error>

#include "catalog/catalog_parse.h"
#include "fsx/fsx.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The last catalog parsed, with the bytes it came from: every command opens the catalog,
// and reading a long one again costs little beside parsing it.
struct ParsedCatalog {
  std::string bytes;
  Catalog catalog;
};
std::mutex parsed_mutex;
std::optional<ParsedCatalog> parsed;

std::optional<Catalog> parse_catalog_file(const fs::path& path) {
  // 16 MiB, the limit its download has too.
  auto bytes = fsx::read_file_bytes(path, fsx::kDocumentReadLimit);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  {
    std::lock_guard lock(parsed_mutex);
    if (parsed && parsed->bytes == *bytes) return parsed->catalog;
  }
  auto catalog = parse_catalog(*bytes);
  if (!catalog) return std::nullopt;
  std::lock_guard lock(parsed_mutex);
  parsed = ParsedCatalog{std::move(*bytes), *catalog};
  return std::move(*catalog);
}

}  // namespace

fs::path catalog_path(const fs::path& state_root) { return state_root / "manager" / "components.json"; }

std::optional<Catalog> load_catalog(const fs::path& path) {
  auto catalog = parse_catalog_file(path);
  if (!catalog) return std::nullopt;
  if (path.has_parent_path()) {
    fs::path folder = path.parent_path();
    std::error_code ec;
    if (fs::is_directory(folder / "previews", ec)) catalog->previews_dir = folder;
  }
  return std::move(*catalog);
}

std::optional<Catalog> load_cached_catalog(const fs::path& state_root) { return load_catalog(catalog_path(state_root)); }

}  // namespace velkaro

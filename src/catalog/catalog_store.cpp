#include "catalog/catalog_store.h"

#include <mutex>
#include <string>
#include <system_error>

#include "catalog/catalog_parse.h"
#include "fsx/fsx.h"
#include "fsx/root_folders.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The last catalog loaded, with the bytes it came from: every command opens the catalog,
// and reading a long one again costs little beside parsing and copying it. Handed out
// shared and never changed, so holders need no copy of their own.
struct ParsedCatalog {
  std::string bytes;
  std::shared_ptr<const Catalog> catalog;
};
std::mutex parsed_mutex;
std::optional<ParsedCatalog> parsed;

// The folder of the file when a "previews" folder lies beside it.
std::optional<fs::path> previews_dir_of(const fs::path& path) {
  if (!path.has_parent_path()) return std::nullopt;
  fs::path folder = path.parent_path();
  std::error_code ec;
  if (fs::is_directory(folder / "previews", ec)) return folder;
  return std::nullopt;
}

// The matcher with the catalog it points into.
struct HeldMatcher {
  std::shared_ptr<const Catalog> catalog;
  PackageMatcher matcher;
  explicit HeldMatcher(std::shared_ptr<const Catalog> held) : catalog(std::move(held)), matcher(*catalog) {}
};
std::mutex matcher_mutex;
std::shared_ptr<const HeldMatcher> last_matcher;

}  // namespace

std::shared_ptr<const PackageMatcher> shared_matcher(const std::shared_ptr<const Catalog>& catalog) {
  std::shared_ptr<const HeldMatcher> held;
  {
    std::lock_guard lock(matcher_mutex);
    if (last_matcher && last_matcher->catalog == catalog) held = last_matcher;
  }
  if (!held) {
    held = std::make_shared<const HeldMatcher>(catalog);
    std::lock_guard lock(matcher_mutex);
    last_matcher = held;
  }
  return std::shared_ptr<const PackageMatcher>(held, &held->matcher);
}

fs::path catalog_path(const fs::path& state_root) { return state_root / fsx::kManagerFolder / "components.json"; }

std::shared_ptr<const Catalog> load_shared_catalog(const fs::path& path) {
  // 16 MiB, the limit its download has too.
  auto bytes = fsx::read_file_bytes(path, fsx::kDocumentReadLimit);
  if (!bytes || !is_valid_utf8(*bytes)) return nullptr;
  std::shared_ptr<const Catalog> same_bytes;
  {
    std::lock_guard lock(parsed_mutex);
    if (parsed && parsed->bytes == *bytes) same_bytes = parsed->catalog;
  }
  std::optional<Catalog> catalog;
  if (same_bytes) {
    // The previews folder is looked for on each load, as it may come or go.
    auto previews = previews_dir_of(path);
    if (same_bytes->previews_dir == previews) return same_bytes;
    catalog = *same_bytes;
    catalog->previews_dir = std::move(previews);
  } else {
    auto fresh = parse_catalog(*bytes);
    if (!fresh) return nullptr;
    catalog = std::move(*fresh);
    catalog->previews_dir = previews_dir_of(path);
  }
  auto shared = std::make_shared<const Catalog>(std::move(*catalog));
  std::lock_guard lock(parsed_mutex);
  parsed = ParsedCatalog{std::move(*bytes), shared};
  return shared;
}

std::shared_ptr<const Catalog> load_cached_shared_catalog(const fs::path& state_root) {
  return load_shared_catalog(catalog_path(state_root));
}

std::optional<Catalog> load_catalog(const fs::path& path) {
  auto catalog = load_shared_catalog(path);
  if (!catalog) return std::nullopt;
  return *catalog;
}

std::optional<Catalog> load_cached_catalog(const fs::path& state_root) { return load_catalog(catalog_path(state_root)); }

}  // namespace velkaro

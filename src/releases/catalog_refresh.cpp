/*
 * Fetches the catalog a release names and caches it, with the digest checked before the parser
 * sees any of the bytes.
 */
#include "releases/catalog_refresh.h"

#include "catalog/catalog_parse.h"
#include "catalog/catalog_store.h"
#include "digest/checksum.h"
#include "fsx/fsx.h"
#include "releases/release_downloads.h"
#include "text/utf8.h"

namespace velkaro {

Status refresh_catalog(const ReleaseEndpoint& service, const std::filesystem::path& state_root, const Release& release) {
  if (!release.catalog) return {};
  auto bytes = download_release_file(service, release.catalog->url, std::nullopt, kMaxCatalogBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = verify_sha256(*bytes, release.catalog->sha256); !ok) return ok;
  // The parse is a check alone: its result and the lossy UTF-8 text are dropped, and the original
  // bytes are written.
  if (auto parsed = parse_catalog(utf8_lossy(*bytes)); !parsed) return std::unexpected(parsed.error());
  return fsx::write_file_atomic(catalog_path(state_root), *bytes);
}

}  // namespace velkaro

// Where the cached catalog lives and how it is loaded.
#pragma once

#include <filesystem>
#include <optional>

#include "catalog/catalog.h"

namespace velkaro {

// <state root>/manager/components.json
std::filesystem::path catalog_path(const std::filesystem::path& state_root);
// The catalog with its previews folder, or none when the file is missing, unreadable,
// not UTF-8 or refused by parse_catalog. Never logs.
std::optional<Catalog> load_catalog(const std::filesystem::path& path);
std::optional<Catalog> load_cached_catalog(const std::filesystem::path& state_root);

}  // namespace velkaro

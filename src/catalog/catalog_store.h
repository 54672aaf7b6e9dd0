// Where the cached catalog lives and how it is loaded.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "catalog/catalog.h"
#include "catalog/ownership.h"

namespace velkaro {

// <state root>/manager/components.json
std::filesystem::path catalog_path(const std::filesystem::path& state_root);
// The catalog with its previews folder, or none when the file is missing, unreadable,
// not UTF-8 or refused by parse_catalog. Never logs.
std::optional<Catalog> load_catalog(const std::filesystem::path& path);
std::optional<Catalog> load_cached_catalog(const std::filesystem::path& state_root);
// The same, shared: while the file and its previews folder stay as they were, every load
// gives the one catalog parsed from it, which nobody changes. Null where the above gives none.
std::shared_ptr<const Catalog> load_shared_catalog(const std::filesystem::path& path);
std::shared_ptr<const Catalog> load_cached_shared_catalog(const std::filesystem::path& state_root);

// The matcher of a shared catalog, which it keeps alive: built once for the last catalog
// asked about, since every command of a client matches that catalog's files again.
std::shared_ptr<const PackageMatcher> shared_matcher(const std::shared_ptr<const Catalog>& catalog);

}  // namespace velkaro

// The component catalog as every part of the manager uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkaro {

struct Localized {
  std::string ru;
  std::string en;

  bool operator==(const Localized&) const = default;
};

struct Category {
  std::string id;
  Localized title;
  Localized description;
};

struct Preset {
  std::string id;
  Localized title;
  Localized description;
  bool custom = false;
};

enum class PerfLevel : std::uint8_t { Low, Medium, High };
enum class DependencyKind : std::uint8_t { Dependency };

struct Preview {
  std::optional<std::string> image;
  std::optional<std::string> video;
  std::optional<std::string> audio;
};

struct CatalogComponent {
  std::string id;
  std::string package_id;
  std::string version;
  std::string file;
  std::string category;
  Localized title;
  Localized description;
  Localized fair_play;
  bool required = false;
  bool is_default = false;  // "default"
  std::vector<std::string> presets;
  Preview preview;
  std::vector<std::string> dependencies;
  bool catalogued = true;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<PerfLevel> perf;
};

struct Author {
  std::string name;
  std::string url;
};

struct Licence {
  std::string name;
  std::string url;
  std::string sha256;
};

struct DependencyComponent {
  std::string id;
  DependencyKind kind = DependencyKind::Dependency;
  std::string package_id;
  std::string version;
  std::string file;
  Localized title;
  Localized description;
  Author author;
  Licence licence;
  std::string source_url;
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::string> required_by;
  bool restart_required = false;
};

struct ConflictRule {
  std::string id;
  Localized title;
  std::vector<std::string> patterns;
  std::vector<std::string> components;
  Localized note;
};

struct Catalog {
  std::uint32_t schema_version = 1;
  std::string modpack_version;
  std::string platform;
  std::string extension;
  std::vector<Category> categories;
  std::vector<Preset> presets;
  std::vector<CatalogComponent> components;
  std::vector<DependencyComponent> dependencies;
  std::vector<std::string> owned_patterns;
  std::vector<std::string> owned_paths;
  std::vector<ConflictRule> conflicts;
  // The folder of components.json when a "previews" folder lies beside it; set by loading.
  std::optional<std::filesystem::path> previews_dir;
};

// The four patterns that stand for the mod pack's packages when a catalog lists none.
const std::vector<std::string>& default_owned_patterns();

// The given catalog, or an empty one (schemaVersion 1); an empty ownedPatterns list
// becomes the default patterns.
Catalog catalog_or_default(std::optional<Catalog> catalog);

}  // namespace velkaro

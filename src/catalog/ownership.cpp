#include "catalog/ownership.h"

#include <fmt/format.h>

#include "catalog/glob.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

constexpr std::string_view kOwnPrefixes[] = {"net.durnevaro.", "velkaro."};

// The name without its extension; a name whose only "." is its first character is its own stem.
std::string_view file_stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_utf8_boundary(std::string_view text, std::size_t index) {
  return index >= text.size() || (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

}  // namespace

bool is_own_package_id(std::string_view text) {
  std::string lower = unicode_lower(text);
  for (auto prefix : kOwnPrefixes) {
    if (lower.size() > prefix.size() && lower.starts_with(prefix)) return true;
  }
  return false;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string_view> file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_valid_dependency(const DependencyComponent& d) {
  bool valid = [&] {
    if (d.package_id.empty()) return false;
    if (is_own_package_id(d.package_id) || is_own_package_id(d.file)) return false;
    if (!fsx::check_file_name(d.file)) return false;
    if (!unicode_lower(d.file).starts_with(unicode_lower(d.package_id) + "_")) return false;
    auto ext = file_extension(d.file);
    if (!ext) return false;
    std::string lower_ext = unicode_lower(*ext);
    if (lower_ext != "mtmod" && lower_ext != "wotmod") return false;
    if (!is_sha256_hex(d.sha256) || !is_sha256_hex(d.licence.sha256)) return false;
    return d.size > 0;
  }();
  if (!valid) log_warn(log_target::kCatalog, fmt::format("catalog: skipping the dependency {}", d.id));
  return valid;
}

std::string trim_wildcards(std::string_view text) {
  auto wild = [](char c) { return c == '*' || c == '?'; };
  while (!text.empty() && wild(text.front())) text.remove_prefix(1);
  while (!text.empty() && wild(text.back())) text.remove_suffix(1);
  return std::string(text);
}

const CatalogComponent* find_component(const std::vector<CatalogComponent>& components, std::string_view id) {
  for (const auto& c : components) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const CatalogComponent* component_for_file(const std::vector<CatalogComponent>& components,
                                           std::string_view name) {
  std::string lower_name = unicode_lower(name);
  auto name_ext = file_extension(lower_name);
  for (const auto& c : components) {
    std::string lower_file = unicode_lower(c.file);
    if (lower_file == lower_name) return &c;
    if (lower_name.starts_with(unicode_lower(c.package_id) + "_") && file_extension(lower_file) == name_ext) {
      return &c;
    }
  }
  return nullptr;
}

bool is_owned_file(const Catalog& catalog, std::string_view name) {
  for (const auto& pattern : catalog.owned_patterns) {
    if (glob_match(pattern, name)) return true;
  }
  return component_for_file(catalog.components, name) != nullptr;
}

std::vector<InstalledPackage> list_installed_packages(const std::vector<std::filesystem::path>& paths,
                                                      const Catalog& catalog) {
  std::vector<InstalledPackage> out;
  for (const auto& path : paths) {
    if (!path.has_filename()) continue;
    std::string name = utf8_lossy(path.filename().native());
    const CatalogComponent* component = component_for_file(catalog.components, name);
    if (component == nullptr) continue;

    std::optional<std::string> version;
    std::string_view stem = file_stem(name);
    std::string prefix = component->package_id + "_";
    std::size_t length = prefix.size();
    if (stem.size() >= length && is_utf8_boundary(stem, length) &&
        unicode_lower(stem).starts_with(unicode_lower(prefix))) {
      version = std::string(stem.substr(length));
    }
    out.push_back({component->id, path, std::move(name), std::move(version)});
  }
  return out;
}

}  // namespace velkaro

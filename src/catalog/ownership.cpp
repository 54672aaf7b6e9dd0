#include "catalog/ownership.h"

#include <algorithm>

#include <fmt/format.h>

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

// Unicode lowercase; ASCII text, the usual package name, needs no decoding.
std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode_lower(text);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name lowercased on the stack when it is short ASCII text, the usual case.
class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    if (name.size() <= sizeof buffer_) {
      std::size_t i = 0;
      for (; i < name.size(); ++i) {
        char c = name[i];
        if (static_cast<unsigned char>(c) >= 0x80) break;
        buffer_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (i == name.size()) {
        text_ = std::string_view(buffer_, name.size());
        return;
      }
    }
    heap_ = lower_text(name);
    text_ = heap_;
  }
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  std::string_view text() const { return text_; }

 private:
  char buffer_[256];
  std::string heap_;
  std::string_view text_;
};

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The lowercased text starts with the lowercased packageId followed by "_"; ASCII
// texts are compared in place.
bool lower_starts_with_id(std::string_view text, std::string_view package_id) {
  if (!is_ascii(text) || !is_ascii(package_id)) {
    return lower_text(text).starts_with(lower_text(std::string(package_id) + "_"));
  }
  if (text.size() <= package_id.size() || text[package_id.size()] != '_') return false;
  for (std::size_t i = 0; i < package_id.size(); ++i) {
    if (ascii_lower_char(text[i]) != ascii_lower_char(package_id[i])) return false;
  }
  return true;
}

std::optional<std::string> owned_extension(std::string_view lower_file) {
  auto ext = file_extension(lower_file);
  return ext ? std::optional<std::string>(*ext) : std::nullopt;
}

}  // namespace

bool is_own_package_id(std::string_view text) {
  std::string lower = lower_text(text);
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

namespace {

// The id keys the library's manifest entry, read back as the text before the line's first
// "=" or ":", trimmed, from a line that a leading "[", ";" or "#" would make a section or
// a comment.
bool fits_manifest_key(std::string_view id) {
  if (id.find_first_of("=:\r\n") != std::string_view::npos) return false;
  if (!id.empty() && (id.front() == '[' || id.front() == ';' || id.front() == '#')) return false;
  return trim_white_space(id) == id;
}

}  // namespace

bool is_valid_dependency(const DependencyComponent& d) {
  bool valid = [&] {
    if (!fits_manifest_key(d.id)) return false;
    if (d.package_id.empty()) return false;
    if (is_own_package_id(d.package_id) || is_own_package_id(d.file)) return false;
    if (!fsx::check_file_name(d.file)) return false;
    if (!lower_text(d.file).starts_with(lower_text(d.package_id) + "_")) return false;
    auto ext = file_extension(d.file);
    if (!ext) return false;
    std::string lower_ext = lower_text(*ext);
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
  std::string lower_name = lower_text(name);
  auto name_ext = file_extension(lower_name);
  const CatalogComponent* longest = nullptr;
  std::size_t longest_size = 0;
  for (const auto& c : components) {
    std::string lower_file = lower_text(c.file);
    if (lower_file == lower_name) return &c;
    std::string lower_package = lower_text(c.package_id);
    if ((longest == nullptr || lower_package.size() > longest_size) && lower_name.starts_with(lower_package + "_") &&
        file_extension(lower_file) == name_ext) {
      longest = &c;
      longest_size = lower_package.size();
    }
  }
  return longest;
}

bool is_owned_file(const Catalog& catalog, std::string_view name) {
  for (const auto& pattern : catalog.owned_patterns) {
    if (glob_match(pattern, name)) return true;
  }
  return component_for_file(catalog.components, name) != nullptr;
}

PackageMatcher::PackageMatcher(const Catalog& catalog) : catalog_(&catalog) {
  patterns_.reserve(catalog.owned_patterns.size());
  for (const auto& pattern : catalog.owned_patterns) patterns_.emplace_back(pattern);

  const auto& components = catalog.components;
  claims_.reserve(components.size());
  by_package_.reserve(components.size());
  // The files that the prefix rule may give to another component, to be tried once every
  // packageId is known.
  std::vector<std::pair<std::size_t, std::string>> unsure;
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string lower_file = lower_text(components[i].file);
    std::string lower_package = lower_text(components[i].package_id);
    claims_.push_back({owned_extension(lower_file), kNone});
    std::size_t length = lower_package.size();
    if (package_lengths_.size() <= length) package_lengths_.resize(length + 1, false);
    package_lengths_[length] = true;
    bool prefixed = lower_file.size() > length && lower_file[length] == '_' && lower_file.starts_with(lower_package);
    auto [chain, fresh] = by_package_.try_emplace(std::move(lower_package), ClaimChain{i, i});
    if (!fresh) {
      claims_[chain->second.tail].next = i;
      chain->second.tail = i;
    }
    // The usual file: its own packageId, "_" and no further "_" that a longer packageId
    // could end at; the prefix rule gives it to this component, the first of its packageId.
    if (prefixed && fresh && lower_file.find('_', length + 1) == std::string::npos) continue;
    unsure.emplace_back(i, std::move(lower_file));
  }
  // A file belongs to the first component that has it, before any prefix claim; only
  // where the prefix rule would answer otherwise does it need an entry.
  for (auto& [i, lower_file] : unsure) {
    std::size_t claimed = longest_prefix_claim(lower_file);
    if (claimed == i) continue;
    // An earlier component with the same file, which the prefix rule gives it to.
    if (claimed != kNone && claimed < i && lower_text(components[claimed].file) == lower_file) continue;
    by_file_.try_emplace(std::move(lower_file), i);
  }
}

std::size_t PackageMatcher::longest_prefix_claim(std::string_view lower_name) const {
  std::size_t limit = std::min(lower_name.size(), package_lengths_.size());
  if (limit == 0) return kNone;
  auto name_ext = file_extension(lower_name);
  // Every "_" may end a packageId; only those at a packageId's length are looked up, from
  // the last one back, so that the longest packageId is found first.
  for (std::size_t at = lower_name.rfind('_', limit - 1); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : lower_name.rfind('_', at - 1)) {
    if (!package_lengths_[at]) continue;
    auto it = by_package_.find(lower_name.substr(0, at));
    if (it == by_package_.end()) continue;
    for (std::size_t c = it->second.head; c != kNone; c = claims_[c].next) {
      if (claims_[c].extension == name_ext) return c;
    }
  }
  return kNone;
}

const CatalogComponent* PackageMatcher::component_for_file(std::string_view name) const {
  LowerName lower(name);
  std::size_t index = kNone;
  if (!by_file_.empty()) {
    if (auto it = by_file_.find(lower.text()); it != by_file_.end()) index = it->second;
  }
  if (index == kNone) index = longest_prefix_claim(lower.text());
  return index == kNone ? nullptr : &catalog_->components[index];
}

const CatalogComponent* PackageMatcher::owner_of_name(std::string_view name) const {
  if (name.empty()) return nullptr;
  return is_valid_utf8(name) ? component_for_file(name) : component_for_file(utf8_lossy(name));
}

bool PackageMatcher::is_owned_file(std::string_view name) const {
  for (const auto& pattern : patterns_) {
    if (pattern.matches(name)) return true;
  }
  return component_for_file(name) != nullptr;
}

std::optional<InstalledPackage> PackageMatcher::installed_package(std::filesystem::path path) const {
  // The text after the last "/" is the path's file name, without building one.
  std::string_view native = path.native();
  auto slash = native.rfind('/');
  std::string_view file = slash == std::string_view::npos ? native : native.substr(slash + 1);
  const CatalogComponent* component = owner_of_name(file);
  if (component == nullptr) return std::nullopt;
  std::string name = utf8_lossy(file);

  std::optional<std::string> version;
  std::string_view stem = file_stem(name);
  const std::string& package_id = component->package_id;
  std::size_t length = package_id.size() + 1;  // with the "_"
  if (stem.size() >= length && is_utf8_boundary(stem, length) && lower_starts_with_id(stem, package_id)) {
    version = std::string(stem.substr(length));
  }
  return InstalledPackage{component->id, std::move(path), std::move(name), std::move(version)};
}

std::vector<InstalledPackage> PackageMatcher::list_installed_packages(
    const std::vector<std::filesystem::path>& paths) const {
  std::vector<InstalledPackage> out;
  for (const auto& path : paths) {
    if (auto package = installed_package(path)) out.push_back(std::move(*package));
  }
  return out;
}

std::vector<InstalledPackage> list_installed_packages(const std::vector<std::filesystem::path>& paths,
                                                      const Catalog& catalog) {
  return PackageMatcher(catalog).list_installed_packages(paths);
}

}  // namespace velkaro

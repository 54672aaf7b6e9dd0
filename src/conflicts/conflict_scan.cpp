#include "conflicts/conflict_report.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <unordered_set>

#include "catalog/ownership.h"
#include "components/installation_view.h"
#include "conflicts/backup_index.h"
#include "conflicts/name_match.h"
#include "conflicts/package_archive.h"
#include "conflicts/package_id.h"
#include "deploy/folder_files.h"
#include "deploy/tree_walk.h"
#include "fsx/fsx.h"
#include "fsx/ordered_pipeline.h"
#include "recovery/leftovers.h"
#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The mods folder is searched down to this level (its own entries are level 1).
constexpr int kPackageWalkDepth = 4;
// An override lists this many of its paths.
constexpr std::size_t kOverridePathsShown = 5;

bool is_package_name(std::string_view name) {
  auto extension = file_extension(name);
  if (!extension) return false;
  std::string lower = unicode_lower(*extension);
  return lower == "mtmod" || lower == "wotmod";
}

// The path's last component, without building a path for it.
std::string_view file_name_of(const fs::path& path) {
  std::string_view native = path.native();
  auto slash = native.rfind('/');
  return slash == std::string_view::npos ? native : native.substr(slash + 1);
}

// Sorted, repeats removed, the first five kept; count is what remained before the cut.
void fill_path_list(std::vector<std::string> collected, PackageOverride& out) {
  std::sort(collected.begin(), collected.end());
  collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
  out.count = collected.size();
  if (collected.size() > kOverridePathsShown) collected.resize(kOverridePathsShown);
  out.paths = std::move(collected);
}

// A mods folder of fewer packages is read on the caller's thread alone: starting helpers
// costs more than they save there.
constexpr std::size_t kPackagesForHelpers = 64;
constexpr std::size_t kMaxReadingHelpers = 3;

// Beside the caller, one helper for each further CPU the process may run on, a few at most.
std::size_t reading_helpers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  std::size_t count = static_cast<std::size_t>(CPU_COUNT(&cpus));
  return std::min(count > 1 ? count - 1 : 0, kMaxReadingHelpers);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder's subfolder named like the lowercase piece: the exact name when there is
// one, else the first name in byte order that lowercases to it, as a Windows file system
// would find it whatever its case on disk.
std::optional<fs::path> find_subfolder(const fs::path& folder, const std::string& piece) {
  if (is_folder(folder / piece)) return folder / piece;
  std::error_code ec;
  std::optional<std::string> best;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (unicode_lower(name) != piece || !is_folder(it->path())) continue;
    if (!best || name < *best) best = name;
  }
  if (!best) return std::nullopt;
  return folder / *best;
}

// Both resolved, the path lies in the folder by whole components (or is it).
bool lies_within(const fs::path& path, const fs::path& real_folder) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  return fsx::lies_within(real, real_folder);
}

class Scan {
 public:
  Scan(const ClientContext& context) : context_(context), matcher_(*context.catalog) {
    for (const auto& p : context.catalog->owned_paths) {
      std::string lower = unicode_lower(p);
      std::replace(lower.begin(), lower.end(), '\\', '/');
      owned_compared_ = std::max(owned_compared_, lower.size() + 4);
      owned_paths_.push_back(std::move(lower));
    }
    for (const auto& d : context.catalog->dependencies) dependency_ids_.insert(ascii_lower(d.package_id));
    for (const auto& rule : context.catalog->conflicts) {
      std::vector<RulePattern> compiled;
      for (const auto& pattern : rule.patterns) compiled.emplace_back(pattern);
      rules_.push_back(std::move(compiled));
    }
  }

  Result<ConflictReport> run() {
    auto view = build_installation_view(context_);
    if (!view) return std::unexpected(view.error());
    for (const auto& c : view->components) {
      if (c.state == ComponentState::Enabled) enabled_.insert(c.id);
    }
    missing_and_replaced(*view);
    for (const auto& components : context_.catalog->conflicts) {
      std::vector<std::string> named;
      for (const auto& c : components.components) {
        if (enabled_.contains(c)) named.push_back(c);
      }
      rule_components_.push_back(std::move(named));
    }
    walk_mods();
    duplicates();
    res_mods();
    // What a finished change could not remove yet: the folder is not clean while it stands.
    // The report only reads: records that cannot be read show nothing here.
    for (const auto& path : recovery::unfinished_entries(context_.state_dir).value_or(std::vector<fs::path>{})) {
      report_.leftovers.push_back(relative_slash_path(context_.client.path, path));
    }
    return std::move(report_);
  }

 private:
  const BackupIndex& backups() {
    // The report only reads: a snapshot part that cannot be listed offers no copy.
    if (!backups_) backups_ = build_backup_index(context_.state_dir, matcher_).value_or(BackupIndex{});
    return *backups_;
  }

  // The package file the manifest lists for the component.
  std::optional<std::string> listed_file(const std::string& id) {
    if (!listed_) {
      // The report only reads: a manifest that cannot be read lists nothing.
      auto manifest = read_manifest(context_.state_dir);
      listed_ = manifest && *manifest ? listed_packages(**manifest, matcher_) : std::map<std::string, std::string>{};
    }
    auto it = listed_->find(id);
    if (it == listed_->end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> snapshot_for(const std::string& id, const std::optional<std::string>& listed = {}) {
    auto it = backups().find(id);
    if (it == backups().end()) return std::nullopt;
    auto copy = find_restorable_copy(context_.catalog->components, id, it->second, listed);
    if (!copy) return std::nullopt;
    return copy->copy.snapshot;
  }

  void missing_and_replaced(const Installation& view) {
    for (const auto& c : view.components) {
      if (c.state == ComponentState::Missing) {
        report_.missing.push_back({c.id, snapshot_for(c.id, listed_file(c.id))});
        continue;
      }
      if (c.state != ComponentState::Enabled || !c.file) continue;
      const CatalogComponent* component = find_component(context_.catalog->components, c.id);
      if (component == nullptr || !component->sha256 || !c.version || *c.version != component->version) continue;
      auto digest = fsx::sha256_file(context_.client.mods_dir / *c.file);
      if (!digest || iequals_ascii(*digest, *component->sha256)) continue;
      report_.replaced.push_back({c.id, *c.file, snapshot_for(c.id)});
    }
  }

  void walk_mods() {
    const fs::path& mods = context_.client.mods_dir;
    std::vector<fs::path> packages;
    // A FIFO or device named like a package counts by its name but is never opened.
    std::unordered_set<std::string> special;
    // The report only reads: a folder the walk cannot list shows what it listed.
    for (auto& file : walk_readable_tree_files(mods, kPackageWalkDepth)) {
      if (!is_package_name(file_name_of(file.path))) continue;
      if (!file.regular) special.insert(file.path.native());
      packages.push_back(std::move(file.path));
    }
    sort_by_components(packages);
    // The packages are read on helper threads ahead of the walk order and taken in that
    // order, so the report is the one a plain loop makes: opening and reading thousands
    // of archives one after the other is most of the scan's time.
    std::vector<ReadPackage> read(packages.size());
    auto work = [&](std::size_t i) -> Status {
      try {
        read[i] = read_package(packages[i], special);
        // Not needed past here: gone on this thread, not all at once on the caller's.
        packages[i] = fs::path();
      } catch (...) {
        read[i].failure = std::current_exception();
      }
      return {};
    };
    records_.reserve(packages.size());
    auto take = [&](std::size_t i) {
      ReadPackage& package = read[i];
      if (package.failure) std::rethrow_exception(package.failure);
      if (package.ruled) apply_rules(package.name, package.rel, package.id);
      if (package.override) report_.overrides.push_back(std::move(*package.override));
      records_.push_back({std::move(package.id), std::move(package.rel), package.ours});
      package = ReadPackage{};
    };
    std::size_t helpers = packages.size() >= kPackagesForHelpers ? reading_helpers() : 0;
    fsx::OrderedPipeline pipeline(packages.size(), helpers, work);
    // The caller reads what no helper has taken yet instead of waiting for each in turn.
    for (std::size_t i = 0; i < packages.size(); ++i) pipeline.run_unless_started(i);
    for (std::size_t i = 0; i < packages.size(); ++i) {
      (void)pipeline.wait(i);
      take(i);
    }
  }

  // What the report takes of one package file; only reads what stays the same during the
  // walk, so helper threads may run it.
  struct ReadPackage {
    std::string id;
    std::string rel;
    // The file name as text.
    std::string name;
    bool ours = false;
    // The rules are tried on it: another author's package that is no library of the catalog.
    bool ruled = false;
    std::optional<PackageOverride> override;
    std::exception_ptr failure;
  };

  ReadPackage read_package(const fs::path& path, const std::unordered_set<std::string>& special) const {
    ReadPackage out;
    out.name = utf8_lossy(file_name_of(path));
    out.rel = relative_slash_path(context_.client.mods_dir, path);
    if (matcher_.is_owned_file(out.name)) {
      const CatalogComponent* component = matcher_.component_for_file(out.name);
      out.id = component ? unicode_lower(component->package_id) : package_id_from_file_name(out.name);
      out.ours = true;
      return out;
    }
    bool opened = special.empty() || !special.contains(path.native());
    PackageArchive archive = opened ? read_package_archive(path) : PackageArchive{};
    out.id = archive.meta_id ? std::move(*archive.meta_id) : package_id_from_file_name(out.name);
    out.ruled = !dependency_ids_.contains(ascii_lower(out.id));
    out.override = archive_override(archive, out.rel);
    return out;
  }

  // The package ids found more than once, in byte order, each with its files in walk order.
  void duplicates() {
    std::vector<std::size_t> order(records_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      int c = records_[a].id.compare(records_[b].id);
      return c < 0 || (c == 0 && a < b);
    });
    for (std::size_t first = 0, last = 0; first < order.size(); first = last) {
      const std::string& id = records_[order[first]].id;
      while (last < order.size() && records_[order[last]].id == id) ++last;
      if (last - first < 2) continue;
      DuplicatePackage duplicate{id, {}, false};
      for (std::size_t i = first; i < last; ++i) {
        duplicate.files.push_back(std::move(records_[order[i]].rel));
        duplicate.ours = duplicate.ours || records_[order[i]].ours;
      }
      report_.duplicates.push_back(std::move(duplicate));
    }
  }

  void apply_rules(const std::string& name, const std::string& rel, const std::string& id) {
    const auto& rules = context_.catalog->conflicts;
    std::optional<std::string> lname;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // A rule that names no enabled component reports nothing: its patterns are not tried.
      if (rule_components_[i].empty()) continue;
      if (!lname) lname = unicode_lower(name);
      bool matches = std::any_of(rules_[i].begin(), rules_[i].end(),
                                 [&](const RulePattern& p) { return p.matches(*lname) || p.matches(id); });
      if (matches) report_.foreign.push_back({rules[i].id, rel, id, rule_components_[i]});
    }
  }

  std::optional<PackageOverride> archive_override(const PackageArchive& archive, const std::string& rel) const {
    if (owned_paths_.empty()) return std::nullopt;
    std::vector<std::string> collected;
    for (const auto& entry : archive.entries) {
      if (overrides_owned(entry, owned_paths_, owned_compared_)) collected.push_back(entry);
    }
    if (collected.empty()) return std::nullopt;
    PackageOverride override{rel, PackageLocation::Mods, {}, 0};
    fill_path_list(std::move(collected), override);
    return override;
  }

  // The folder under res_mods where the owned path's files would lie; none when it does
  // not exist or resolves outside the client's own folders.
  std::optional<fs::path> search_folder(const std::string& owned, const fs::path& real_client) {
    fs::path folder = context_.client.res_mods_dir;
    auto slash = owned.rfind('/');
    if (slash != std::string::npos) {
      std::string_view parent(owned.data(), slash);
      std::size_t start = 0;
      while (start <= parent.size()) {
        auto end = parent.find('/', start);
        if (end == std::string_view::npos) end = parent.size();
        if (end > start) {
          auto next = find_subfolder(folder, std::string(parent.substr(start, end - start)));
          if (!next) return std::nullopt;
          folder = std::move(*next);
        }
        start = end + 1;
      }
    }
    if (!is_folder(folder) || !lies_within(folder, real_client)) return std::nullopt;
    return folder;
  }

  void res_mods() {
    if (owned_paths_.empty()) return;
    const fs::path& res_mods = context_.client.res_mods_dir;
    std::error_code ec;
    fs::path real_client = fs::canonical(context_.client.path, ec);
    if (ec) return;
    std::vector<std::string> collected;
    for (const auto& owned : owned_paths_) {
      auto folder = search_folder(owned, real_client);
      if (!folder) continue;
      for (const auto& file : walk_readable_tree_files(*folder, std::nullopt)) {
        std::string r = relative_slash_path(res_mods, file.path);
        if (unicode_lower(r).starts_with(owned)) collected.push_back(std::move(r));
      }
    }
    if (collected.empty()) return;
    fs::path grandparent = res_mods.parent_path().parent_path();
    std::string file = grandparent.empty() ? std::string() : relative_slash_path(grandparent, res_mods);
    PackageOverride override{std::move(file), PackageLocation::ResMods, {}, 0};
    fill_path_list(std::move(collected), override);
    report_.overrides.push_back(std::move(override));
  }

  const ClientContext& context_;
  const PackageMatcher matcher_;
  std::vector<std::string> owned_paths_;
  // The bytes of an archive entry that the owned paths are compared with: a "res/" and
  // the longest of them.
  std::size_t owned_compared_ = 0;
  std::unordered_set<std::string> dependency_ids_;
  std::vector<std::vector<RulePattern>> rules_;
  std::set<std::string> enabled_;
  std::optional<BackupIndex> backups_;
  // Component id to the package file the manifest lists for it.
  std::optional<std::map<std::string, std::string>> listed_;
  // Of each rule, its components that are enabled, in the rule's order.
  std::vector<std::vector<std::string>> rule_components_;
  struct PackageRecord {
    std::string id;
    // Relative to the mods folder.
    std::string rel;
    // The mod pack owns it.
    bool ours = false;
  };
  // Every package file in walk order.
  std::vector<PackageRecord> records_;
  ConflictReport report_;
};

}  // namespace

Result<ConflictReport> scan_packages(const ClientContext& context) { return Scan(context).run(); }

}  // namespace velkaro

/*
 * Chooses the libraries to download, fetches them into memory, and plans the file changes that
 * install them. fetch_dependencies collects its choices by calling next_dependency_to_fetch until
 * it gives none, then checks addresses, downloads and verifies. plan_library_change later takes
 * that result, verifies it again and reads each library's state anew, because the folder may have
 * changed in between. Nothing here writes to disk: the plan is handed back as lists, and record_in
 * copies its entries into a manifest. Both steps need the same removal paths, or a user's copy may
 * be fetched for and then not replaced.
 */
#include "dependencies/dependency_transfer.h"

#include <algorithm>

#include <fmt/format.h>

#include "clients/path_key.h"
#include "dependencies/dependency_files.h"
#include "dependencies/dependency_state.h"
#include "deploy/removal_guard.h"
#include "deploy/staging.h"
#include "digest/checksum.h"
#include "fsx/fsx.h"
#include "fsx/root_folders.h"
#include "net/downloads.h"
#include "releases/release_downloads.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

// The file is the removal path or lies below it, component by component.
bool is_at_or_below(const fs::path& file, const fs::path& removal) {
  if (same_path(file, removal)) return true;
  auto f = file.begin();
  // Comparing whole components keeps "mods/ab.mtmod" from counting as below "mods/a", which a
  // plain string prefix would allow.
  for (auto r = removal.begin(); r != removal.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == removal.end()) break;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  // The removal path is used up here, so the file lies below it only if at least one of its own
  // components is left.
  return f != file.end();
}

// Every file of a user's copy goes with the paths being removed.
bool all_removed(const std::vector<fs::path>& files, const std::vector<fs::path>& removing) {
  // An empty list counts as all removed. If a user's files vanish after the state was read, the
  // library is thus handled as one to install.
  return std::all_of(files.begin(), files.end(), [&](const fs::path& file) {
    return std::any_of(removing.begin(), removing.end(), [&](const fs::path& r) { return is_at_or_below(file, r); });
  });
}

AppError untrusted(std::string_view url) {
  return new_coded_error(ErrorCode::UntrustedHost, fmt::format("refusing a download from {}", url));
}

// An HTTP failure names the library's own address first and carries its host, also
// when a redirect hop failed, so that the page can tell a library's host from the
// release service.
Result<std::string> download_library_file(const HttpClient& http, const std::string& url,
                                          std::optional<std::uint64_t> expected, std::uint64_t maximum) {
  auto bytes = download_bytes(http, url, expected, maximum);
  // Only HTTP errors are reworded; others, and the bytes of a success, pass through unchanged.
  if (!bytes && bytes.error().variant() == AppError::Variant::Http) {
    std::string host;
    if (auto parsed = Url::parse(url)) {
      host = parsed->host();
      // The port is added only when the parsed address has one, giving "host:8443" for example.
      if (auto port = parsed->port()) host += ":" + *port;
    }
    return std::unexpected(AppError::http(fmt::format("{}: {}", url, bytes.error().text())).with_host(std::move(host)));
  }
  return bytes;
}

// The pointer leads into the catalog's own vector, so it holds only while the catalog lives and
// that vector is unchanged.
const DependencyComponent* catalog_dependency(const Catalog& catalog, std::string_view id) {
  auto it = std::find_if(catalog.dependencies.begin(), catalog.dependencies.end(),
                         [&](const DependencyComponent& d) { return d.id == id; });
  return it == catalog.dependencies.end() ? nullptr : &*it;
}

}  // namespace

fs::path notice_file(const fs::path& state_dir, std::string_view file) {
  return state_dir / fsx::kNoticesFolder / fs::path(file) / "LICENSE";
}

Result<std::optional<std::size_t>> next_dependency_to_fetch(const Catalog& catalog, const fs::path& mods_dir,
                                                            const InstallManifest* manifest,
                                                            const std::set<std::string>& needed,
                                                            const std::vector<fs::path>& removing, std::size_t from) {
  for (std::size_t i = from; i < catalog.dependencies.size(); ++i) {
    const DependencyComponent& dependency = catalog.dependencies[i];
    // A library outside the needed set is passed over before its state is read, so it costs no
    // walk of the mods folder.
    if (!needed.contains(dependency.id)) continue;
    auto status = dependency_state(mods_dir, manifest, dependency);
    if (!status) return std::unexpected(status.error());
    switch (status->state) {
      case DependencyState::Missing:
      case DependencyState::Outdated: return i;
      case DependencyState::Ours: break;
      case DependencyState::User: {
        // The state names only the user's first file, so the full list is fetched again. One copy
        // that stays behind is enough to keep the library the user's.
        auto files = find_user_dependency_files(mods_dir, dependency);
        if (!files) return std::unexpected(files.error());
        if (all_removed(*files, removing)) return i;
        break;
      }
    }
  }
  return std::optional<std::size_t>();
}

Result<std::vector<FetchedDependency>> fetch_dependencies(const HttpClient& http, const fs::path& state_dir,
                                                          const GameClient& client, const Catalog& catalog,
                                                          const std::set<std::string>& needed,
                                                          const std::vector<fs::path>& removing) {
  auto manifest = read_manifest(state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  // The pointer borrows from the local manifest, which outlives the call.
  return fetch_dependencies(http, *manifest ? &**manifest : nullptr, client, catalog, needed, removing);
}

Result<std::vector<FetchedDependency>> fetch_dependencies(const HttpClient& http, const InstallManifest* recorded,
                                                          const GameClient& client, const Catalog& catalog,
                                                          const std::set<std::string>& needed,
                                                          const std::vector<fs::path>& removing) {
  std::vector<const DependencyComponent*> chosen;
  for (std::size_t from = 0;;) {
    auto next = next_dependency_to_fetch(catalog, client.mods_dir, recorded, needed, removing, from);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    chosen.push_back(&catalog.dependencies[**next]);
    // Resuming one past the index found makes the loop end and takes no library twice.
    from = **next + 1;
  }
  // Every address is checked before the first request.
  for (const DependencyComponent* d : chosen) {
    // This loop finishes before the download loop starts, so a refused address on the last library
    // also stops the first from being requested.
    if (!is_reviewed_dependency_url(d->source_url)) return std::unexpected(untrusted(d->source_url));
    if (!is_reviewed_dependency_url(d->licence.url)) return std::unexpected(untrusted(d->licence.url));
  }
  std::vector<FetchedDependency> fetched;
  for (const DependencyComponent* d : chosen) {
    auto bytes = download_library_file(http, d->source_url, d->size, kMaxPackageBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto licence = download_library_file(http, d->licence.url, std::nullopt, kMaxLicenceBytes);
    if (!licence) return std::unexpected(licence.error());
    // The item holds its own copy of the catalog entry, so it stays usable after the catalog it
    // came from is gone.
    FetchedDependency item{*d, std::move(*bytes), std::move(*licence)};
    // Checked right after its own download, so a wrong digest ends the call before the next
    // library is requested. Items already fetched are dropped with the local vector.
    if (auto ok = verify_fetched_dependency(item); !ok) return std::unexpected(ok.error());
    fetched.push_back(std::move(item));
  }
  return fetched;
}

Status verify_fetched_dependency(const FetchedDependency& fetched) {
  if (auto ok = verify_sha256(fetched.bytes, fetched.dependency.sha256); !ok) return ok;
  return verify_sha256(fetched.licence_text, fetched.dependency.licence.sha256);
}

void LibraryChange::record_in(InstallManifest& manifest) const {
  for (const auto& entry : entries) upsert_manifest_dependency(manifest, entry);
}

Result<LibraryChange> plan_library_change(const GameClient& client, const Catalog& catalog,
                                          const std::set<std::string>& needed,
                                          const std::vector<FetchedDependency>& fetched, const InstallManifest* manifest,
                                          const std::vector<fs::path>& removing) {
  // All items are checked before the first one is planned, including any that the loop below will
  // not use.
  for (const auto& item : fetched) {
    if (auto ok = verify_fetched_dependency(item); !ok) return std::unexpected(ok.error());
    if (auto name = fsx::check_file_name(item.dependency.file); !name) return std::unexpected(name.error());
  }
  const fs::path& mods = client.mods_dir;
  LibraryChange change;
  // A recorded copy is retired only inside the client.
  ClientRemovalGuard inside(client.path);
  for (const auto& id : needed) {
    const DependencyComponent* dependency = catalog_dependency(catalog, id);
    // A needed id that the catalog does not list is skipped without an error.
    if (dependency == nullptr) continue;
    auto state = dependency_state(mods, manifest, *dependency);
    if (!state) return std::unexpected(state.error());
    const DependencyStatus& status = *state;
    auto item = std::find_if(fetched.begin(), fetched.end(),
                             [&](const FetchedDependency& f) { return f.dependency.id == id; });
    bool have = item != fetched.end();
    // The state is the one read just now, not the one from the fetch. If the user has added a copy
    // since then and no removal covers it, the fetched bytes go unused and that copy is recorded
    // instead.
    bool replaced = status.state == DependencyState::Missing || status.state == DependencyState::Outdated;
    // With no paths to remove, a user's copy cannot be on its way out, so the second walk is
    // spared.
    if (have && status.state == DependencyState::User && !removing.empty()) {
      auto files = find_user_dependency_files(mods, *dependency);
      if (!files) return std::unexpected(files.error());
      replaced = all_removed(*files, removing);
    }
    if (have && replaced) {
      const DependencyComponent& d = item->dependency;
      if (status.state == DependencyState::Outdated && manifest != nullptr) {
        auto entry = std::find_if(manifest->dependencies.begin(), manifest->dependencies.end(),
                                  [&](const ManifestDependency& e) { return e.id == id; });
        if (entry != manifest->dependencies.end()) {
          // The manifest gives the old file name, which may differ from the catalog's. The digest
          // is compared again here, so a file edited since the state was read is not retired.
          auto old = find_intact_dependency_file(mods, *entry);
          if (!old) return std::unexpected(old.error());
          if (*old && inside.allows(**old)) change.retire.push_back(**old);
        }
      }
      // Written only where the mods folder really lies inside the client.
      change.files.push_back({mods, d.file, item->bytes, d.sha256, client.path});
      // This path is relative to the state folder and has the same layout that notice_file builds
      // in full.
      change.notices.push_back({fs::path(fsx::kNoticesFolder) / d.file / "LICENSE", item->licence_text});
      // The digest is stored in lowercase whatever case the catalog uses. The final false marks
      // the entry as the manager's own.
      change.entries.push_back({d.id, d.file, ascii_lower(d.sha256), false});
      change.installed.push_back(d.id);
    } else if (status.state == DependencyState::User) {
      // A user's copy is recorded without a digest. The true flag makes
      // find_intact_dependency_file pass over the entry, so later runs find the copy by searching
      // the folder. A library already in place and current gets no entry here, nor does a missing
      // or outdated one that was not fetched.
      change.entries.push_back({id, status.file.value_or(""), "", true});
    }
  }
  return change;
}

}  // namespace velkaro

// Fetching other authors' libraries from the reviewed locations and installing them
// beside the mod pack with their licence notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "deploy/change_steps.h"
#include "deploy/manifest.h"
#include "deploy/staging.h"
#include "error/app_error.h"
#include "net/http_client.h"

namespace velkaro {

inline constexpr std::uint64_t kMaxLicenceBytes = 262'144;  // 256 KiB

// <state dir>/notices/<file>/LICENSE.
std::filesystem::path notice_file(const std::filesystem::path& state_dir, std::string_view file);

// A catalog dependency with its downloaded package and licence text, held in memory
// between fetching and installing.
struct FetchedDependency {
  DependencyComponent dependency;
  std::string bytes;
  std::string licence_text;
};

// The index of the next catalog dependency, at `from` or after it, that a fetch takes:
// needed and missing or outdated, or needed and the user's own copy when every file of
// that copy is or lies below one of the paths about to be removed. None at the end; a
// mods folder that cannot be walked, its error.
Result<std::optional<std::size_t>> next_dependency_to_fetch(const Catalog& catalog,
                                                            const std::filesystem::path& mods_dir,
                                                            const InstallManifest* manifest,
                                                            const std::set<std::string>& needed,
                                                            const std::vector<std::filesystem::path>& removing,
                                                            std::size_t from);

// Downloads every library to fetch with the given client (the manager's download_http),
// package before licence, and checks both digests; nothing is written. The addresses of
// all of them are checked before the first request: one outside the reviewed locations
// fails with UntrustedHost "refusing a download from {}" and nothing is fetched. An HTTP
// failure keeps its code, its text follows the address asked for ("{url}: {text}") and
// it carries that address's host.
Result<std::vector<FetchedDependency>> fetch_dependencies(const HttpClient& http, const std::filesystem::path& state_dir,
                                                          const GameClient& client, const Catalog& catalog,
                                                          const std::set<std::string>& needed,
                                                          const std::vector<std::filesystem::path>& removing);
// The same with the manifest that the caller has just read (null when there is none).
Result<std::vector<FetchedDependency>> fetch_dependencies(const HttpClient& http, const InstallManifest* recorded,
                                                          const GameClient& client, const Catalog& catalog,
                                                          const std::set<std::string>& needed,
                                                          const std::vector<std::filesystem::path>& removing);

// The package's digest, then the licence's.
Status verify_fetched_dependency(const FetchedDependency& fetched);

// What installing the fetched libraries adds to a change of the client's files: each
// library that is missing or outdated, to be staged into the mods folder (an outdated
// copy inside the client set aside), its licence notice, and the manifest entries of
// those and of the user's own copies. The bytes are borrowed from `fetched`.
struct LibraryChange {
  std::vector<StagedPackage> files;
  std::vector<std::filesystem::path> retire;
  std::vector<StateFile> notices;
  std::vector<ManifestDependency> entries;
  // The ids installed, in installation order.
  std::vector<std::string> installed;
  bool empty() const { return files.empty() && entries.empty(); }
  // The entries into a manifest.
  void record_in(InstallManifest& manifest) const;
};
// Against the manifest as it stands (none: a client without one). A user's own copy
// whose every file goes with `removing` is replaced like a missing one. Bytes that no
// longer match their digests, or a file name that cannot be a package's, fail before
// anything is written.
Result<LibraryChange> plan_library_change(const GameClient& client, const Catalog& catalog,
                                          const std::set<std::string>& needed,
                                          const std::vector<FetchedDependency>& fetched, const InstallManifest* manifest,
                                          const std::vector<std::filesystem::path>& removing = {});

}  // namespace velkaro

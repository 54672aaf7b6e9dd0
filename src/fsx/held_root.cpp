/*
 * Keeps a process-wide list of pinned folders, guarded by a mutex, and turns absolute paths at or
 * below one of them into paths through its open descriptor. A HeldRoot enters its folder on
 * construction and takes it out when released, assigned over or destroyed. through_held hands the
 * matching folder's shared_ptr to the HeldPath it returns; relative paths and paths under no held
 * folder come back as given.
 */
#include "fsx/pinned_folder.h"

#include <mutex>

#include <fmt/format.h>

#include "fsx/folder_internal.h"
#include "fsx/paths.h"

namespace velkaro::fsx {
using namespace detail;

namespace detail {

// The path lexically normal, without a trailing separator.
fs::path plain_path(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // Normalizing leaves "/a/b/" with an empty last component, which parent_path drops; "/" has no
  // relative part and stays whole.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace detail

namespace {

struct HeldRoots {
  std::mutex mutex;
  // Each held folder's path made plain, and the folder.
  std::vector<std::pair<std::string, std::shared_ptr<const PinnedFolder>>> roots;
};

HeldRoots& held_roots() {
  static HeldRoots roots;
  return roots;
}

}  // namespace

HeldRoot::HeldRoot(PinnedFolder folder) : folder_(std::make_shared<PinnedFolder>(std::move(folder))) {
  HeldRoots& held = held_roots();
  std::lock_guard lock(held.mutex);
  held.roots.emplace_back(plain_path(folder_->path()).native(), folder_);
}

HeldRoot& HeldRoot::operator=(HeldRoot&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
  }
  return *this;
}

HeldRoot::~HeldRoot() { release(); }

void HeldRoot::release() {
  if (!folder_) return;
  {
    HeldRoots& held = held_roots();
    std::lock_guard lock(held.mutex);
    std::erase_if(held.roots, [&](const auto& root) { return root.second == folder_; });
  }
  folder_.reset();
}

HeldPath through_held(const fs::path& path) {
  if (!path.is_absolute()) return path;
  HeldRoots& held = held_roots();
  std::lock_guard lock(held.mutex);
  if (held.roots.empty()) return path;
  const std::string text = plain_path(path).native();
  const std::pair<std::string, std::shared_ptr<const PinnedFolder>>* inner = nullptr;
  for (const auto& root : held.roots) {
    const std::string& r = root.first;
    if (text.size() < r.size() || text.compare(0, r.size(), r) != 0) continue;
    // With "/a/b" held, "/a/bc" begins with the same text but has 'c' where the component must
    // end, so it does not match.
    if (text.size() > r.size() && text[r.size()] != '/') continue;
    // The longest match wins; of two entries with the same path, the one added later.
    if (inner == nullptr || r.size() >= inner->first.size()) inner = &root;
  }
  if (inner == nullptr) return path;
  // With "/a/b" held on descriptor 7, "/a/b/c" becomes "/proc/self/fd/7/c".
  return HeldPath(descriptor_path(inner->second->fd()).native() + text.substr(inner->first.size()), inner->second);
}

}  // namespace velkaro::fsx

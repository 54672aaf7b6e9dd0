#include "updates/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "deploy/change_steps.h"
#include "deploy/commit.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "recovery/work_record.h"
#include "log/log.h"
#include "updates/apply_release.h"

namespace velkaro {
namespace fs = std::filesystem;

Result<std::vector<std::string>> migrate_packages(ClientChange& change, const fs::path& old_mods_dir) {
  const ClientContext& context = change.context();
  const GameClient& client = context.client;
  const PackageMatcher matcher(*context.catalog);
  // Both folders are held where they really lie inside the client and worked on through
  // their handles, so a recorded folder elsewhere, or a folder swapped for a link
  // meanwhile, can neither bring files in from outside nor take copies out.
  std::optional<fsx::PinnedFolder> from;
  if (old_mods_dir.is_absolute()) {
    // A recorded folder outside the client, or one that is gone, holds nothing to move; one
    // that cannot be opened is no empty folder.
    auto opened = fsx::PinnedFolder::open(old_mods_dir, client.path);
    if (opened) {
      from = std::move(*opened);
    } else if (int e = opened.error().sys_errno();
               opened.error().coded_code() != ErrorCode::InvalidPath && !fsx::is_missing(e)) {
      return std::unexpected(opened.error());
    }
  }
  std::vector<std::string> entries;
  if (from) {
    // A listing that fails is no empty old folder: the migration fails before it makes
    // or copies anything.
    auto listed = from->file_names();
    if (!listed) return std::unexpected(listed.error());
    entries = std::move(*listed);
  }
  auto manifest = read_manifest(context.state_dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto into = fsx::PinnedFolder::make(client.mods_dir, client.path);
  if (!into) return std::unexpected(into.error());

  std::vector<CopyItem> copies;
  for (const auto& entry : entries) {
    std::string name = display_path(fs::path(entry));
    if (!matcher.is_owned_file(name)) continue;
    // Only regular files move: a FIFO or a device under an owned name is passed over, as
    // every other reader of the folder does.
    struct stat st {};
    if (::fstatat(from->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const fs::path file = fsx::descriptor_path(from->fd()) / entry;
    if (fsx::same_file_content(file, fsx::descriptor_path(into->fd()) / entry)) continue;
    copies.push_back({file, entry, std::nullopt, false});
  }
  const std::size_t packages = copies.size();
  if (from) {
    auto carried = carried_libraries(*manifest ? &**manifest : nullptr, fsx::descriptor_path(into->fd()),
                                     fsx::descriptor_path(from->fd()));
    if (!carried) return std::unexpected(carried.error());
    copies.insert(copies.end(), carried->begin(), carried->end());
  }

  // Every copy, every file it replaces and the records as they were are on the record
  // before they change: an error, like a kill, leaves the client as it was.
  auto migrated = change.run([&](recovery::WorkRecord& work) -> Status {
    auto staged = stage_copies(copies, *into, work);
    if (!staged) return std::unexpected(staged.error());
    if (auto placed = commit_staged(*staged, {}, work); !placed) return std::unexpected(placed.error());
    auto rebuilt = rebuilt_manifest(context.state_dir, client, matcher);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    return write_client_records(context.state_dir, *rebuilt, &client, work);
  });
  if (!migrated) return std::unexpected(migrated.error());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < packages; ++i) names.push_back(display_path(fs::path(copies[i].name)));
  return names;
}

}  // namespace velkaro

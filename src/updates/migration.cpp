#include "updates/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "catalog/ownership.h"
#include "clients/running_game.h"
#include "deploy/interrupted_work.h"
#include "deploy/manifest.h"
#include "fsx/fsx.h"
#include "log/log.h"
#include "updates/apply_release.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

void warn_rollback(const fs::path& path, const std::string& text) {
  log_warn(log_target::kPatchMigrate, fmt::format("migrate rollback: {}: {}", display_path(path), text));
}

// A file or link of that name, which the copy would replace; a folder is never set aside.
bool replaceable(const fs::path& path) {
  std::error_code ec;
  auto type = fs::symlink_status(path, ec).type();
  return !ec && type != fs::file_type::not_found && type != fs::file_type::directory;
}

fs::path held_name(const fsx::PinnedFolder& folder) { return fmt::format("/proc/self/fd/{}", folder.fd()); }

}  // namespace

void remove_copied_files(const std::vector<MigrationCopy>& copies) {
  for (const auto& copy : copies) {
    if (::unlink(copy.target.c_str()) != 0 && errno != ENOENT) {
      warn_rollback(copy.target, errno_text(errno));
      // The copy stays, so its replaced file cannot go back under that name.
      continue;
    }
    if (copy.replaced && std::rename(copy.replaced->c_str(), copy.target.c_str()) != 0) {
      warn_rollback(*copy.replaced, errno_text(errno));
    }
  }
}

Result<std::vector<std::string>> migrate_packages(const ClientContext& context, const fs::path& old_mods_dir) {
  const GameClient& client = context.client;
  if (auto idle = ensure_game_not_running(client.path); !idle) return std::unexpected(idle.error());
  const PackageMatcher matcher(*context.catalog);
  if (auto settled = settle_client(client, context.state_dir, matcher); !settled) return std::unexpected(settled.error());
  // Both folders are held where they really lie inside the client and worked on through
  // their /proc/self/fd names, so a recorded folder elsewhere, or a folder swapped for a
  // link meanwhile, can neither bring files in from outside nor take copies out.
  std::optional<fsx::PinnedFolder> from;
  if (old_mods_dir.is_absolute()) {
    // A recorded folder outside the client, or one that is gone, holds nothing to move; one
    // that cannot be opened is no empty folder.
    auto opened = fsx::PinnedFolder::open(old_mods_dir, client.path);
    if (opened) {
      from = std::move(*opened);
    } else if (int e = opened.error().sys_errno();
               opened.error().coded_code() != ErrorCode::InvalidPath && e != ENOENT && e != ENOTDIR) {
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
  auto into = fsx::PinnedFolder::make(client.mods_dir, client.path);
  if (!into) return std::unexpected(into.error());
  const fs::path mods = held_name(*into);

  std::vector<MigrationCopy> copies;
  // Every copy and every file set aside is on record before it is made, and so are
  // manifest.ini and client.ini as they were: a kill is settled as a failure here is.
  fsx::WorkRecord work(context.state_dir, client.path);
  auto fail = [&](AppError error) -> Result<std::vector<std::string>> {
    remove_copied_files(copies);
    if (auto undone = work.settle(); !undone) {
      warn_rollback(context.state_dir, undone.error().text());
      return std::unexpected(new_coded_error(ErrorCode::RollbackFailed, error.text()));
    }
    return std::unexpected(std::move(error));
  };
  for (const auto& entry : entries) {
    fs::path file = held_name(*from) / entry;
    std::string name = display_path(fs::path(entry));
    fs::path target = mods / name;
    if (!matcher.is_owned_file(name)) continue;
    // Only regular files move: a FIFO or a device under an owned name is passed over, as
    // every other reader of the folder does.
    struct stat st {};
    if (::fstatat(from->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (fsx::same_file_content(file, target)) continue;
    MigrationCopy copy{target, std::nullopt};
    if (replaceable(target)) {
      // Set aside, not overwritten, so that a failed run can put it back; under a name
      // that nothing holds.
      std::string aside = fsx::free_name(*into, name, kMigrationAsideSuffix);
      if (auto noted = work.will_set_aside(*into, name, aside); !noted) return fail(noted.error());
      if (std::rename(target.c_str(), (mods / aside).c_str()) != 0) return fail(io_error_at(errno, target));
      copy.replaced = mods / aside;
    } else if (!into->has_entry(name)) {
      if (auto noted = work.will_make(*into, name); !noted) return fail(noted.error());
    }
    if (auto noted = work.will_stage(*into, {name + ".part"}); !noted) return fail(noted.error());
    copies.push_back(copy);
    if (auto copied = fsx::copy_file_verified(file, target, std::nullopt); !copied) return fail(copied.error());
  }
  if (from) {
    ClientContext held = context;
    held.client.mods_dir = mods;
    if (auto carried = carry_dependencies(context.state_dir, held, *context.catalog, held_name(*from)); !carried) {
      return fail(carried.error());
    }
  }
  auto state = fsx::PinnedFolder::open(context.state_dir, context.state_dir);
  if (!state) return fail(state.error());
  if (auto kept = work.keep_file(*state, std::string(kManifestFileName)); !kept) return fail(kept.error());
  if (auto kept = work.keep_file(*state, std::string(kClientIniFileName)); !kept) return fail(kept.error());
  if (auto synced = sync_manifest(context.state_dir, client, *context.catalog); !synced) return fail(synced.error());
  if (auto written = write_client_ini(context.state_dir, client); !written) return fail(written.error());
  if (auto committed = work.commit(); !committed) return fail(committed.error());
  // Done: the files set aside and the old records' second names go now, or with the next
  // settling when one cannot.
  if (auto finished = work.settle(); !finished) {
    log_warn(log_target::kPatchMigrate, fmt::format("migrate: {}", finished.error().text()));
  }
  std::vector<std::string> names;
  for (const auto& copy : copies) names.push_back(display_path(copy.target.filename()));
  return names;
}

Result<std::vector<std::string>> run_migration(const Result<ClientContext>& context, const fs::path& old_mods_dir) {
  if (!context) return std::unexpected(context.error());
  return migrate_packages(*context, old_mods_dir);
}

}  // namespace velkaro

/*
 * Carries out steps of a client change in an order that lets the work record hear of each one
 * before the disk changes. Copies are staged under temporary names for the commit to place later,
 * entries that go are renamed aside, and state files are overwritten once the record keeps the old
 * ones. Apart from discarding staged copies, nothing here takes back what it did: a step returns
 * its first error and leaves the undo to the record.
 */
#include "deploy/change_steps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "fsx/paths.h"

namespace velkaro {

namespace fs = std::filesystem;

Result<std::vector<StagedFile>> stage_copies(const std::vector<CopyItem>& copies, const fsx::PinnedFolder& into,
                                             recovery::WorkRecord& record) {
  std::vector<StagedFile> staged;
  if (copies.empty()) return staged;
  auto handle = fsx::FolderHandle::of_descriptor(into.fd(), into.path());
  if (!handle) return std::unexpected(handle.error());
  auto folder = std::make_shared<const fsx::FolderHandle>(std::move(*handle));
  std::vector<std::string> bases;
  for (const auto& copy : copies) bases.push_back(copy.name);
  // Names for the whole batch are picked together, so the record can note them in one write before
  // the first copy exists.
  std::vector<std::string> names = fsx::free_names(into, bases, fsx::kStagedSuffix);
  // Each with its identity field, filled the moment its copy is made.
  if (auto noted = record.will_stage_identified(into.path(), names); !noted) return std::unexpected(noted.error());
  auto note = [&](const std::string& part) { return record.will_stage_identified(into.path(), {part}); };
  const fsx::NameStep made = record.fill_step(into);
  auto lost = [&](const std::string& part) { return record.will_not_make(into.path(), part); };
  // A name picked for a later copy counts as held although no file has it yet, so two copies of
  // one batch cannot end up sharing a name.
  auto held = [&](const std::string& part) { return std::find(names.begin(), names.end(), part) != names.end(); };
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const CopyItem& copy = copies[i];
    auto expected = copy.sha256 ? std::optional<std::string_view>(*copy.sha256) : std::nullopt;
    auto create = [&](const std::string& part) {
      return fsx::stage_file_verified(copy.source, into, part, expected, made, copy.follow);
    };
    auto done = fsx::make_working_entry(into.fd(), into.path(), copy.name, fsx::kStagedSuffix, note, create, lost, held,
                                        &names[i]);
    if (!done) {
      discard_staged(staged);
      return std::unexpected(done.error());
    }
    // Takes over the name the entry ended up with. The held check searches this list, so it has to
    // be current before the next copy is made.
    names[i] = std::move(*done);
    // The shared handle travels with each copy, so the commit renames inside the folder the copy
    // was written to, even if its path leads elsewhere by then.
    staged.push_back({into.path() / names[i], into.path() / copy.name, folder});
  }
  return staged;
}

// Stops at the first failure. Entries set aside before it stay under their new names until the
// record's undo.
Status set_aside_entries(const std::vector<fs::path>& paths, const fs::path& client_folder, recovery::WorkRecord& record) {
  for (const auto& path : paths) {
    auto refused = [&] {
      return std::unexpected(new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to delete {}", display_path(path))));
    };
    if (auto allowed = fsx::check_removable_path(path); !allowed) return allowed;
    auto folder = fsx::PinnedFolder::open(path.parent_path(), client_folder);
    if (!folder) {
      if (error_code(folder.error()) == ErrorCode::InvalidPath) return refused();
      // Nothing there any more: removed.
      if (int e = folder.error().sys_errno(); fsx::is_missing(e)) continue;
      return std::unexpected(folder.error());
    }
    if (auto aside = record.set_aside(*folder, path.filename().native()); !aside) return std::unexpected(aside.error());
  }
  return {};
}

Status write_state_files(const fs::path& state_dir, const std::vector<StateFile>& files, recovery::WorkRecord& record) {
  for (const auto& file : files) {
    // Opened anew for each file, because the loop below moves this handle down into the file's own
    // folder.
    auto folder = fsx::PinnedFolder::open(state_dir, state_dir);
    if (!folder) return std::unexpected(folder.error());
    // Normalizing first lets "a/../b.txt" through as "b.txt", while "../b.txt" keeps its ".." and
    // is refused with EINVAL before any folder is made for it.
    const fs::path relative = file.relative.lexically_normal();
    for (const auto& part : relative.parent_path()) {
      if (part.empty() || part == "." || part == "..") return std::unexpected(io_error_at(EINVAL, state_dir / relative));
      auto next = record.make_folder(*folder, part.native());
      if (!next) return std::unexpected(next.error());
      folder = std::move(*next);
    }
    const std::string name = relative.filename().native();
    if (auto kept = record.keep_file(*folder, name); !kept) return kept;
    if (auto written = folder->write_file_atomic(name, file.bytes); !written) return written;
  }
  return {};
}

Status write_client_records(const fs::path& state_dir, const InstallManifest& manifest, const GameClient* client,
                            recovery::WorkRecord& record) {
  std::error_code ec;
  fs::create_directories(fsx::through_held(state_dir), ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), state_dir));
  auto state = fsx::PinnedFolder::open(state_dir, state_dir);
  if (!state) return std::unexpected(state.error());
  // Both old files are kept before either is rewritten, so a failure between the two writes can
  // still be undone as a pair.
  if (auto kept = record.keep_file(*state, std::string(kManifestFileName)); !kept) return kept;
  if (client != nullptr) {
    if (auto kept = record.keep_file(*state, std::string(kClientIniFileName)); !kept) return kept;
  }
  if (auto written = write_manifest(state_dir, manifest); !written) return written;
  if (client != nullptr) return write_client_ini(state_dir, *client);
  return {};
}

}  // namespace velkaro

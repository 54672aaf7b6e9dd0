/*
 * Puts an entry's name on the change's record before creating it, and its identity once it exists,
 * for staged copies, fresh folders and folders renamed into place. Trees already built are walked
 * and noted entry by entry. Settling can then tell the change's entries from others that took the
 * same names. Where nothing is recorded, the tree notes and entry steps do nothing and make_folder
 * creates the folder directly.
 */
#include "recovery/work_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "recovery/record_lines.h"

namespace velkaro::recovery {

namespace fs = std::filesystem;
using detail::Op;

Result<std::string> WorkRecord::stage_copy(const fsx::PinnedFolder& folder, const std::string& base,
                                           const CopyStep& copy) {
  const fsx::NameStep made = fill_step(folder);
  // The last step replaces stage_entry's default staging: `made` can only fill a line that was
  // written with an identity field.
  return stage_entry(
      folder, base, fsx::kStagedSuffix, [&](const std::string& name) { return copy(name, made); },
      [&](const std::string& name) { return will_stage_identified(folder.path(), {name}); });
}

Result<std::string> WorkRecord::make_fresh_folder(const fsx::PinnedFolder& parent, const std::string& name,
                                                 const fsx::NameStep& note) {
  auto identified = [&](const std::string& fresh) { return will_stage_identified(parent.path(), {fresh}); };
  return stage_entry(parent, name, fsx::kFreshSuffix, [&](const std::string& fresh) -> Status {
    // mkdirat never takes over an existing entry: a taken name gives EEXIST, on which stage_entry
    // moves to the next one.
    if (::mkdirat(parent.fd(), fresh.c_str(), 0777) != 0) return std::unexpected(io_error_at(errno, parent.path() / fresh));
    // Into its staging's line where that has a field, else on a line of its own.
    auto filled = fill_identity(parent.fd(), parent.path(), fresh);
    if (!filled) return std::unexpected(filled.error());
    return *filled ? Status{} : staged_identity(parent, fresh);
  }, note ? note : fsx::NameStep(identified));
}

// One append per folder, then its subfolders. A tree with folder a (holding b) and file c, noted
// under X, gives X/a and X/c in one write and X/a/b in the next. Lines written before an error
// stay on the record.
Status WorkRecord::note_tree(Op op, const fsx::PinnedFolder& built, const fs::path& as) {
  if (!records()) return {};
  auto names = built.entry_names();
  if (!names) return std::unexpected(names.error());
  std::string lines;
  std::vector<std::string> folders;
  for (const auto& name : *names) {
    struct stat st {};
    // A symlink is judged as itself, so one that points to a folder is noted but never descended
    // into.
    if (::fstatat(built.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(io_error_at(errno, built.path() / name));
    }
    auto identity = identity_at(built, name);
    if (!identity) return std::unexpected(identity.error());
    // An entry gone since the listing fails the whole note, so no tree counts as noted with a gap
    // in it.
    if (!*identity) return std::unexpected(io_error_at(ENOENT, built.path() / name));
    lines += line(op, as, name, {}, (*identity)->ino, (*identity)->stamp);
    if (S_ISDIR(st.st_mode)) folders.push_back(name);
  }
  if (!lines.empty()) {
    if (auto noted = append(lines); !noted) return noted;
  }
  for (const auto& name : folders) {
    auto sub = built.open_folder(name);
    if (!sub) return std::unexpected(sub.error());
    if (auto noted = note_tree(op, *sub, as / name); !noted) return noted;
  }
  return {};
}

Status WorkRecord::will_make_tree(const fsx::PinnedFolder& built, const fs::path& as) {
  return note_tree(Op::Make, built, as);
}

Status WorkRecord::will_remove_tree(const fsx::PinnedFolder& source, const fs::path& as) {
  return note_tree(Op::Remove, source, as);
}

fsx::EntrySteps WorkRecord::entry_steps() {
  // Empty steps tell the copy that there is nothing to note.
  if (!records()) return {};
  return {
      [this](const fs::path& folder, const std::string& name) { return will_stage_identified(folder, {name}); },
      [this](int dir, const fs::path& folder, const std::string& name) -> Status {
        auto filled = fill_identity(dir, folder, name);
        if (!filled) return std::unexpected(filled.error());
        return {};
      },
      [this](const fs::path& folder, const std::string& name) { return will_not_make(folder, name); },
  };
}

Result<fsx::PinnedFolder> WorkRecord::make_folder(const fsx::PinnedFolder& parent, const std::string& name) {
  // Only ENOENT leads on to making the folder; one already there, or any other error, is the
  // answer as it stands.
  if (auto there = parent.open_folder(name); there || there.error().sys_errno() != ENOENT) return there;
  if (!records()) return parent.make_folder(name);
  // Filled step by step, not whole: its staging holds no identity, so that an undo
  // removes it only while empty.
  auto fresh_made = stage_entry(parent, name, fsx::kFreshSuffix, [&](const std::string& fresh) -> Status {
    if (::mkdirat(parent.fd(), fresh.c_str(), 0777) == 0) return {};
    return std::unexpected(io_error_at(errno, parent.path() / fresh));
  });
  if (!fresh_made) return std::unexpected(fresh_made.error());
  const std::string& fresh = *fresh_made;
  // On record before the rename: a kill right after it would otherwise leave a folder under `name`
  // that no undo knows of.
  if (auto noted = will_make(parent, fresh, name); !noted) return std::unexpected(noted.error());
  // A plain rename would silently replace an empty folder that took the name; RENAME_NOREPLACE
  // fails with EEXIST instead. errno is saved because the unlinkat below may overwrite it.
  if (::renameat2(parent.fd(), fresh.c_str(), parent.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    ::unlinkat(parent.fd(), fresh.c_str(), AT_REMOVEDIR);
    // Someone else's folder took the name meanwhile: used as it is, never the change's.
    if (e != EEXIST) return std::unexpected(io_error_at(e, parent.path() / name));
  }
  return parent.open_folder(name);
}

}  // namespace velkaro::recovery

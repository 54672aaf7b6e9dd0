#include "recovery/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include <fmt/format.h>

#include "fsx/file_copy.h"
#include "fsx/pinned_folder.h"
#include "fsx/working_names.h"
#include "log/log.h"

namespace velkaro::recovery {

namespace {

// With `commits`, the swap is the change's commit point: the record is finished once it
// is made, and an error undoes it. Without, the swap is one step that the record's undo
// takes back, and an error is the caller's.
Status swap_folder(const fsx::PinnedFolder& parent, const std::string& name,
                   const std::function<Status(const fsx::PinnedFolder& fresh)>& fill, WorkRecord& record,
                   bool commits) {
  const std::filesystem::path target = parent.path() / name;
  if (auto ok = fsx::check_removable_path(target); !ok) return ok;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(io_error_at(EINVAL, target));
  }
  std::string fresh;
  auto fail = [&](AppError error) -> Status {
    if (!commits) return std::unexpected(std::move(error));
    // A record that writes nothing cannot take the copy back: it goes here.
    if (!record.records() && !fresh.empty()) (void)parent.remove(fresh);
    return std::unexpected(record.undo(std::move(error)));
  };
  const bool there = parent.has_entry(name);
  // A committing exchange stands once made; without a folder to exchange, the fresh copy
  // is a working entry until its rename into place, which then stands as well.
  auto staged = record.make_fresh_folder(parent, name, [&](const std::string& name_made) {
    if (!there) return record.will_stage(parent, {name_made});
    return commits ? record.will_swap_in(parent, name, name_made) : record.will_exchange(parent, name, name_made);
  });
  if (!staged) return fail(staged.error());
  fresh = std::move(*staged);
  auto made = parent.open_folder(fresh);
  if (!made) return fail(made.error());
  if (auto filled = fill(*made); !filled) return fail(filled.error());
  // Past the rename or the exchange the record holds nothing an undo would take back:
  // finishing it only removes what is left beside the folder, now or at the next settling.
  auto stands = [&]() -> Status {
    if (!commits) return {};
    if (auto finished = record.finish(); !finished) {
      log_warn(log_target::kDurable, fmt::format("replacing {}: {}", display_path(target), finished.error().text()));
    }
    return {};
  };
  if (!there) {
    // A step: the undo takes the folder away again.
    if (!commits) {
      if (auto noted = record.will_make(parent, fresh, name); !noted) return fail(noted.error());
      if (auto noted = record.will_make_tree(*made, target); !noted) return fail(noted.error());
    }
    if (auto r = parent.rename_new(fresh, name); !r) return fail(r.error());
    return stands();
  }
  // An exchange the undo takes back removes only what the copy holds.
  if (!commits) {
    if (auto noted = record.will_make_tree(*made, target); !noted) return fail(noted.error());
  }
  if (::renameat2(parent.fd(), fresh.c_str(), parent.fd(), name.c_str(), RENAME_EXCHANGE) == 0) return stands();
  if (errno != EINVAL && errno != ENOSYS) return fail(io_error_at(errno, target));
  // Two renames: done only once the record says so; until then settling puts the old
  // content back.
  const std::string old = fsx::free_name(parent, name, fsx::kAsideSuffix);
  if (auto noted = record.will_set_aside(parent, name, old); !noted) return fail(noted.error());
  if (auto r = parent.rename_new(name, old); !r) return fail(r.error());
  if (auto noted = record.will_make(parent, fresh, name); !noted) return fail(noted.error());
  // Its undo takes out only what the copy holds, once it stands under the name.
  if (auto noted = record.will_make_tree(*made, target); !noted) return fail(noted.error());
  if (auto r = parent.rename_new(fresh, name); !r) return fail(r.error());
  if (!commits) return {};
  if (auto committed = record.finish(); !committed) return fail(committed.error());
  return {};
}

}  // namespace

Status replace_folder_changed(const fsx::PinnedFolder& parent, const std::string& name,
                              const std::function<Status(const fsx::PinnedFolder& fresh)>& change, WorkRecord& record) {
  auto copy_then_change = [&](const fsx::PinnedFolder& fresh) -> Status {
    // A missing folder starts empty.
    if (parent.has_entry(name)) {
      auto current = parent.open_folder(name);
      if (!current) return std::unexpected(current.error());
      // What the copy is made from, as it stands now: once swapped out under the fresh
      // name only that goes, and what the user wrote into the folder meanwhile is kept.
      if (auto noted = record.will_remove_tree(*current, fresh.path()); !noted) return noted;
      const fsx::EntrySteps steps = record.entry_steps();
      if (auto copied = fsx::copy_tree(*current, fresh, &steps); !copied) return std::unexpected(copied.error());
    }
    return change(fresh);
  };
  return swap_folder(parent, name, copy_then_change, record, true);
}

Status swap_in_folder(const fsx::PinnedFolder& parent, const std::string& name,
                      const std::function<Status(const fsx::PinnedFolder& fresh)>& fill, WorkRecord& record) {
  return swap_folder(parent, name, fill, record, false);
}

}  // namespace velkaro::recovery

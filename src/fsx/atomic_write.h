// Writes a reader sees whole or not at all: a file written beside its target and renamed
// over it, a folder replaced by a full copy swapped in.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {

namespace fs = std::filesystem;

// Writes a complete new file beside the target and renames it over the target, so a
// reader sees either the old file or the whole new one. Creates missing folders.
Status write_file_atomic(const fs::path& target, std::string_view bytes);

// ".tmp", 6 characters of A-Z, a-z, 0-9, ".vrk-tmp": the temporary file of write_file_atomic.
bool is_atomic_write_temp_name(std::string_view name);

// Replaces the target folder by a full copy of the source folder, keeping the old
// content until the copy is complete. The leftovers of an earlier replacement that was
// killed are settled first, as settle_replaced_dir does.
Status replace_dir(const fs::path& source, const fs::path& target);

// replace_dir of the folder `name` of `parent` by a copy of `source`, every step through
// the handle of `parent`.
Status replace_dir(const PinnedFolder& source, const PinnedFolder& parent, const std::string& name);
// What a replace_dir of the folder `name` of `parent` that was killed part-way left
// beside it: "<name>.vrk-old" goes back under the name when nothing holds it (killed
// between the two renames) and goes otherwise (the swap was made); "<name>.vrk-new"
// goes. So the folder holds its old content, or the new one once it was swapped in.
// replace_dir settles so before its own work.
Status settle_replaced_dir(const PinnedFolder& parent, const std::string& name);

// The folder `name` of `parent` replaced by a copy of its own content that `change` then
// changes (a missing folder starts empty): several files that change together, seen all
// old or all new. The copy is swapped in with one exchange where the file system can,
// and that swap is the commit point of the work record it writes each step to: a kill
// leaves what settle_work_record finishes or undoes. The copy and the old content take
// names that nothing holds, so no one's entry beside the folder is touched.
class WorkRecord;
Status replace_dir_changed(const PinnedFolder& parent, const std::string& name,
                           const std::function<Status(const PinnedFolder& fresh)>& change, WorkRecord& record);

}  // namespace velkaro::fsx

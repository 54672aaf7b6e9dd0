// The work record's file: its text written, and what settling writes of it (a record
// refused, a cut line, one taken over). Private to recovery/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/record_lines.h"
#include "recovery/work_record.h"

namespace velkaro::recovery {

// Writes all of the text to the record's descriptor.
Status write_record_text(int fd, std::string_view text, const std::filesystem::path& path);

namespace detail {

// A restore of a large client records a line per file it brings back.
inline constexpr std::uint64_t kWorkRecordReadLimit = 256ull * 1024 * 1024;

// A record that cannot be read, or names a place it may not touch, is not guessed at: it
// is kept aside under a free name for support, and the client goes on from its files.
// InvalidData once it is aside; the error of the rename while it cannot be.
Status refuse(const fsx::PinnedFolder& state, std::string_view file, const AppError& why);

// A cut last line was never a step: it goes before settling appends a line of its own.
Status cut_at(const fsx::PinnedFolder& state, std::string_view file, std::size_t whole);

// The open record `file`, whose undo a lasting fault stopped, taken over by an uninstall:
// the lines of its steps on the client's entries that the uninstall does not take out
// (what it set aside, exchanged or placed of the user's and other authors'), a staging
// with the step that places it, go to a record that every settling undoes; the rest (the
// mod pack's entries, the moves of parked packages, the state folder's files) to a
// leftover that every settling finishes, so nothing of the mod pack comes back once the
// fault is gone. Each is written whole before the record goes: a kill between leaves
// the record to settle again, each of its steps done once.
Status hand_over(const fsx::PinnedFolder& folder, std::string_view file, std::string_view text,
                 const detail::Record& record, const std::filesystem::path& state_dir, const TakenOut& taken_out);

}  // namespace detail

}  // namespace velkaro::recovery

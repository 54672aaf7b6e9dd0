// JSON documents kept in two folders with a shared time stamp; a load heals the older copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

// Where one durable document lives: the same file name in the main folder and the copy folder.
struct DurableFile {
  std::filesystem::path folder;
  std::filesystem::path copy_folder;
  std::string name;
};

// The index beside the durable files of a folder.
inline constexpr std::string_view kSavedAtIndexName = "saved_at.json";
// Copies whose time stamps are this close count as the same save.
inline constexpr double kSameSaveSeconds = 0.01;

// Writes both copies with one time stamp (now). A failure of the main copy is returned;
// a failure of the second copy is logged and the save still succeeds.
Status save_durable(const DurableFile& doc, std::string_view bytes);

// The newer readable copy, after rewriting the older or missing one from it; none when
// neither copy holds readable JSON. A copy that exists but cannot be read fails the load
// before anything is written: it may be the newer one.
Result<std::optional<Json>> load_durable(const DurableFile& doc);
// The copy load_durable would answer, with nothing rewritten: for a caller that writes
// both copies next.
Result<std::optional<Json>> read_durable(const DurableFile& doc);

// One copy: the file, its modification time (when saved_at > 0) and its index entry. A
// damaged copy there (one the loads read as none) is kept aside first (fsx::keep_damaged).
Status write_durable_file(const std::filesystem::path& folder, std::string_view name,
                          std::string_view bytes, double saved_at);

// The larger of the index entry and the file's modification time; 0 when there is neither.
double durable_saved_at(const std::filesystem::path& folder, std::string_view name);

// Rewrites one copy from a value with the winner's time stamp; failures are only logged.
void restore_durable_copy(const DurableFile& doc, const std::filesystem::path& folder,
                          const Json& value, double saved_at);

// One JSON value from a whole file, leading byte-order marks skipped; none on any failure.
std::optional<Json> read_json_file(const std::filesystem::path& path);
// The same, but a file that exists and cannot be read is an error, not none: none only
// for an absent file, one of another kind, one over the limit or one that is no JSON.
Result<std::optional<Json>> read_json_document(const std::filesystem::path& path);
// Whether a failed read of a file leaves its content unknown (an I/O error), rather than
// telling that there is no such document (absent, not a regular file, too large).
bool is_read_failure(const AppError& error);
// The value read_json_file gives for a file of these bytes.
std::optional<Json> json_document_of(std::string_view bytes);

}  // namespace velkaro

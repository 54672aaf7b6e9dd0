// JSON documents kept in two folders with a shared time stamp; a load heals the older copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "fsx/capped_read.h"
#include "json/json_io.h"
#include "platform/folder_lock.h"

namespace velkaro {

// Where one durable document lives: the same file name in the main folder and the copy folder.
struct DurableFile {
  std::filesystem::path folder;
  std::filesystem::path copy_folder;
  std::string name;
  // Whether a copy that parses is a document of this kind; one that is not counts as
  // damaged, so that it never wins over the other copy. None: any JSON is.
  std::function<bool(const Json&)> readable = nullptr;
};

// The index beside the durable files of a folder.
inline constexpr std::string_view kSavedAtIndexName = "saved_at.json";
// Copies whose time stamps are this close count as the same save.
inline constexpr double kSameSaveSeconds = 0.01;

// The copy folder (the roaming root) is shared by every client: each change of its copies
// is read, changed and written whole under this lock across processes, an flock on this
// file in the copy folder (the folder itself carries the root claims).
inline constexpr std::string_view kCopiesLockName = "copies.lock";
using CopiesLock = FolderLock;
// How long a change that has no lock time of its own waits for it.
inline constexpr std::chrono::milliseconds kCopiesLockWait{3000};
// Makes the copy folder when missing and takes the lock (lock_exclusive).
Result<CopiesLock> lock_copies(const std::filesystem::path& copy_folder, std::chrono::milliseconds timeout);

// Writes both copies with one time stamp (now). A failure of the main copy is returned;
// a failure of the second copy is logged and the save still succeeds.
Status save_durable(const DurableFile& doc, std::string_view bytes);

// The newer readable copy, after rewriting the older or missing one from it; none when
// neither copy holds readable JSON. A copy that exists but cannot be read fails the load
// before anything is written: it may be the newer one. A damaged copy (no JSON, or too
// large) is kept aside as it is read (fsx::keep_damaged), before anything replaces it.
Result<std::optional<Json>> load_durable(const DurableFile& doc);
// The copy load_durable would answer, with nothing rewritten (a damaged copy is kept
// aside all the same): for a caller that writes both copies next.
Result<std::optional<Json>> read_durable(const DurableFile& doc);

// One copy: the file, its modification time (when saved_at > 0) and its index entry. A
// damaged copy there (one the loads read as none) is kept aside first (fsx::keep_damaged).
Status write_durable_file(const std::filesystem::path& folder, std::string_view name,
                          std::string_view bytes, double saved_at);

// The larger of the index entry and the file's modification time; 0 when there is neither.
double durable_saved_at(const std::filesystem::path& folder, std::string_view name);

// Rewrites one copy, just read by a load, from a value with the winner's time stamp;
// failures are only logged.
void restore_durable_copy(const DurableFile& doc, const std::filesystem::path& folder,
                          const Json& value, double saved_at);

// File name and whole text of each document a profile activation writes.
using ActivationDocuments = std::vector<std::pair<std::string, std::string>>;
// The record in the roaming root of the copies an activation is writing there.
inline constexpr std::string_view kRoamingActivationRecordName = "profile-activation.json";
// Three documents of at most kDocumentReadLimit each, escaped as JSON strings.
inline constexpr std::uint64_t kRoamingActivationRecordLimit = 8 * fsx::kDocumentReadLimit;
// The record first, then every copy, then the record goes. The caller holds lock_copies.
Status write_roaming_activation(const std::filesystem::path& roaming_root, const ActivationDocuments& documents,
                                double saved_at);
// What a killed write_roaming_activation left: every copy of the record is written again
// with its stamp, then the record goes. Nothing without one. Run before the copies are
// read by a change (under lock_copies) and by start-up on a root it holds alone.
Status settle_roaming_activation(const std::filesystem::path& roaming_root);
// Before another writer changes the roaming copies (under lock_copies): a waiting
// activation record is settled first, so that no later settling writes its older
// documents over the writer's; one that cannot be settled goes, the writer's being newer,
// but for something that is no file there, which is no record and stays.
Status settle_roaming_activation_before_write(const std::filesystem::path& roaming_root);

// One JSON value from a whole file, leading byte-order marks skipped; none on any failure.
std::optional<Json> read_json_file(const std::filesystem::path& path);
// The same, but a file that exists and cannot be read is an error, not none: none only
// for an absent file, one of another kind, one over the limit or one that is no JSON.
Result<std::optional<Json>> read_json_document(const std::filesystem::path& path);
// Whether a failed read of a file leaves its content unknown (an I/O error), rather than
// telling that there is no such document (absent, not a regular file, too large).
bool is_read_failure(const AppError& error);
// Whether the file holds a damaged document: one over `max_bytes`, or bytes that
// `readable` refuses; not one that is absent or no regular file (nor, unless
// `follow_links`, a link); an error when it cannot be read, as nothing tells what it holds.
Result<bool> document_damaged(const std::filesystem::path& path, std::uint64_t max_bytes, bool follow_links,
                              const std::function<bool(std::string_view)>& readable);
// The value read_json_file gives for a file of these bytes.
std::optional<Json> json_document_of(std::string_view bytes);

}  // namespace velkaro

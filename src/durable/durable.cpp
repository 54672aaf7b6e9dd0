#include "durable/durable.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "fsx/paths.h"
#include "log/log.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

// The latest time a Windows file time can hold (year 30828): the game's side of these
// files is Windows, and it keeps the second conversion below free of overflow.
constexpr double kLatestFileTime = 910692730085.0;

// The documents an activation writes; a record naming another is not followed there.
constexpr std::array<std::string_view, 3> kActivated = {"config.json", "components.json", "profiles.json"};

void warn(std::string message) { log_warn(log_target::kDurable, message); }

void set_modification_time(const fs::path& path, double saved_at) {
  if (!(saved_at > 0.0) || !(saved_at <= kLatestFileTime)) return;
  double whole = std::floor(saved_at);
  auto sec = static_cast<std::int64_t>(whole);
  // Whole nanoseconds, then down to the 100 ns steps the time stamps carry.
  std::int64_t nsec = std::llround((saved_at - whole) * 1e9) / 100 * 100;
  if (nsec >= 1000000000) {
    sec += 1;
    nsec -= 1000000000;
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), static_cast<long>(nsec)}};
  if (::utimensat(AT_FDCWD, fsx::through_held(path).c_str(), times, 0) != 0) {
    warn(fmt::format("mtime of {}: {}", display_path(path), errno_text(errno)));
  }
}

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

std::optional<Json> read_json_file(const fs::path& path) {
  // Profiles and settings documents of the mod pack; an index is far smaller.
  auto bytes = fsx::read_unlinked_file_bytes(path, fsx::kDocumentReadLimit);
  if (!bytes) return std::nullopt;
  return json_document_of(*bytes);
}

bool is_read_failure(const AppError& error) {
  switch (error.sys_errno()) {
    case 0:  // not a regular file
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:  // a link a pinned read refuses to follow
    case EFBIG:  // over the read limit
      return false;
    default:
      return true;
  }
}

Result<bool> document_damaged(const fs::path& path, std::uint64_t max_bytes, bool follow_links,
                              const std::function<bool(std::string_view)>& readable) {
  auto bytes = follow_links ? fsx::read_file_bytes(path, max_bytes) : fsx::read_unlinked_file_bytes(path, max_bytes);
  if (!bytes) {
    if (fsx::is_too_large(bytes.error())) return true;
    if (is_read_failure(bytes.error())) return std::unexpected(bytes.error());
    return false;
  }
  return !readable(*bytes);
}

Result<std::optional<Json>> read_json_document(const fs::path& path) {
  // A link in a document's place is none of its copies: what it leads to may lie
  // anywhere, and is never read into a profile or the other copy.
  auto bytes = fsx::read_unlinked_file_bytes(path, fsx::kDocumentReadLimit);
  if (!bytes) {
    if (is_read_failure(bytes.error())) return std::unexpected(bytes.error());
    return std::optional<Json>();
  }
  return json_document_of(*bytes);
}

std::optional<Json> json_document_of(std::string_view bytes) {
  StrictJsonOptions options;
  // Hand-edited files may repeat a key; the last one counts, as with any JSON reader.
  options.reject_duplicate_keys = false;
  auto value = parse_json_strict(skip_utf8_boms(bytes), options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// The copy as read_json_document reads it. A damaged one (there, but no JSON or too large)
// reads as none and is kept aside first: what it held stays with the user, and the heal or
// save that may follow replaces nothing unread.
Result<std::optional<Json>> read_copy(const fs::path& file,
                                      const std::function<bool(const Json&)>& readable = nullptr) {
  std::optional<Json> value;
  auto kept = fsx::keep_damaged(file, [&]() -> Result<bool> {
    value.reset();
    // No file in the copy's place (a link, a FIFO, a folder) is never read, and the write
    // that follows would replace it or fail on it for good.
    struct stat st {};
    if (::lstat(fsx::through_held(file).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
    return document_damaged(file, fsx::kDocumentReadLimit, false, [&](std::string_view text) {
      value = json_document_of(text);
      if (value && readable && !readable(*value)) value.reset();
      return value.has_value();
    });
  });
  if (!kept) return std::unexpected(kept.error());
  if (*kept) warn(fmt::format("{} is damaged, kept aside as {}", display_path(file), display_path(**kept)));
  return value;
}

// write_durable_file for a copy that was just read (read_copy).
Status write_read_copy(const fs::path& folder, std::string_view name, std::string_view bytes, double saved_at) {
  fs::path file = folder / name;
  if (auto written = fsx::write_file_atomic(file, bytes); !written) return written;
  set_modification_time(file, saved_at);

  // The document stands from here on: its index entry only tells a later load which copy
  // is newer, as the file's own time does too, so a failure with it fails nothing.
  fs::path index_path = folder / kSavedAtIndexName;
  auto read = read_json_document(index_path);
  if (!read) {
    warn(fmt::format("{} is kept as it is: {}", display_path(index_path), read.error().text()));
    return {};
  }
  Json index = read->value_or(Json::object());
  if (!index.is_object()) index = Json::object();
  if (!index.contains("files")) index["files"] = Json::object();
  // A "files" that is not an object belongs to someone else's format: leave it as it is.
  if (Json& files = index["files"]; files.is_object()) files[std::string(name)] = number_or_null(saved_at);
  index["version"] = 1;
  auto text = dump_json(index, 2);
  Status written = text ? fsx::write_file_atomic(index_path, *text) : Status(std::unexpected(text.error()));
  if (!written) warn(fmt::format("{}: {}", display_path(index_path), written.error().text()));
  return {};
}

}  // namespace

Status write_durable_file(const fs::path& folder, std::string_view name, std::string_view bytes,
                          double saved_at) {
  if (auto read = read_copy(folder / name); !read) return std::unexpected(read.error());
  return write_read_copy(folder, name, bytes, saved_at);
}

Result<CopiesLock> lock_copies(const fs::path& copy_folder, std::chrono::milliseconds timeout) {
  // Through the copy folder's handle where it is held.
  const fsx::HeldPath folder = fsx::through_held(copy_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = copy_folder / kCopiesLockName;
  const fs::path reached = folder.path() / kCopiesLockName;
  // A link in the lock's place would lock another file, or none: it goes, never followed.
  struct stat st {};
  if (::lstat(reached.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(reached.c_str());
  auto lock = lock_exclusive(CopiesLock::on_file(reached), timeout);
  if (lock && !lock->held()) {
    // Unlocked, two processes would write the shared copies over each other.
    return std::unexpected(AppError::io_errno(EIO, fmt::format("{} cannot be locked", display_path(file))));
  }
  return lock;
}

Status save_durable(const DurableFile& doc, std::string_view bytes) {
  double saved_at = fsx::now_unix_seconds();
  if (auto main = write_durable_file(doc.folder, doc.name, bytes, saved_at); !main) return main;
  if (auto copy = write_durable_file(doc.copy_folder, doc.name, bytes, saved_at); !copy) {
    warn(fmt::format("durable copy of {}: {}", doc.name, copy.error().text()));
  }
  return {};
}

double durable_saved_at(const fs::path& folder, std::string_view name) {
  double best = 0.0;
  auto consider = [&](double candidate) {
    if (candidate > best) best = candidate;  // NaN never wins
  };
  if (auto index = read_json_file(folder / kSavedAtIndexName); index && index->is_object()) {
    auto files = index->find("files");
    if (files != index->end() && files->is_object()) {
      auto entry = files->find(std::string(name));
      if (entry != files->end() && entry->is_number()) consider(entry->get<double>());
    }
  }
  // A copy edited by hand after its save is newer than its index entry says.
  struct stat st {};
  if (::stat(fsx::through_held(folder / name).c_str(), &st) == 0) consider(fsx::unix_seconds(st.st_mtim));
  return best;
}

void restore_durable_copy(const DurableFile& doc, const fs::path& folder, const Json& value,
                          double saved_at) {
  auto text = dump_json(value, 2);
  Status written = text ? write_read_copy(folder, doc.name, *text, saved_at)
                        : Status(std::unexpected(text.error()));
  if (!written) {
    warn(fmt::format("restore {} in {}: {}", doc.name, display_path(folder),
                     written.error().text()));
  }
}

namespace {

// Both copies and their time stamps, read before anything is written.
struct Copies {
  std::optional<Json> main;
  std::optional<Json> copy;
  double m = 0.0;
  double c = 0.0;
  bool copy_wins() const { return copy && (!main || c > m + kSameSaveSeconds); }
};

Result<Copies> read_copies(const DurableFile& doc) {
  auto main = read_copy(doc.folder / doc.name, doc.readable);
  if (!main) return std::unexpected(main.error());
  auto copy = read_copy(doc.copy_folder / doc.name, doc.readable);
  if (!copy) return std::unexpected(copy.error());
  return Copies{std::move(*main), std::move(*copy), durable_saved_at(doc.folder, doc.name),
                durable_saved_at(doc.copy_folder, doc.name)};
}

}  // namespace

Status write_roaming_activation(const fs::path& roaming_root, const ActivationDocuments& documents, double saved_at) {
  Json record = Json::object();
  record["version"] = 1;
  record["savedAt"] = saved_at;
  Json texts = Json::object();
  for (const auto& [name, text] : documents) texts[name] = text;
  record["documents"] = std::move(texts);
  auto text = dump_json(record);
  if (!text) return std::unexpected(text.error());
  const fs::path record_path = roaming_root / kRoamingActivationRecordName;
  if (auto written = fsx::write_file_atomic(record_path, *text); !written) return written;
  return settle_roaming_activation(roaming_root);
}

Status settle_roaming_activation(const fs::path& roaming_root) {
  const fs::path record_path = roaming_root / kRoamingActivationRecordName;
  // Never read through a link: what it leads to is no record of ours.
  auto bytes = fsx::read_unlinked_file_bytes(record_path, kRoamingActivationRecordLimit);
  if (!bytes) {
    int code = bytes.error().sys_errno();
    if (fsx::is_missing(code)) return {};
    if (is_read_failure(bytes.error()) && !fsx::is_too_large(bytes.error())) return std::unexpected(bytes.error());
  }
  // Larger than three documents can make it, no file of ours (a link, a folder, a FIFO),
  // or no record (ours is written atomically, so it is never cut): kept aside, not
  // guessed at, so that no profile command stays stuck on it and nothing in it is lost.
  auto keep_aside = [&]() -> Status {
    auto kept = fsx::keep_damaged(record_path, [] { return Result<bool>(true); });
    if (!kept) return std::unexpected(kept.error());
    if (*kept) warn(fmt::format("{} is no record, kept aside as {}", display_path(record_path), display_path(**kept)));
    return {};
  };
  if (!bytes) return keep_aside();
  auto record = json_document_of(*bytes);
  const Json* documents = nullptr;
  double saved_at = 0.0;
  if (record && record->is_object()) {
    auto found = record->find("documents");
    auto stamp = record->find("savedAt");
    if (found != record->end() && found->is_object() && stamp != record->end() && stamp->is_number()) {
      documents = &*found;
      saved_at = stamp->get<double>();
    }
  }
  if (documents == nullptr) return keep_aside();
  for (auto it = documents->begin(); it != documents->end(); ++it) {
    const std::string& name = it.key();
    if (!it->is_string() || std::find(kActivated.begin(), kActivated.end(), name) == kActivated.end()) continue;
    if (auto written = write_durable_file(roaming_root, name, it->get_ref<const std::string&>(), saved_at); !written) {
      return written;
    }
  }
  return fsx::remove_path(record_path);
}

Status settle_roaming_activation_before_write(const fs::path& roaming_root) {
  auto settled = settle_roaming_activation(roaming_root);
  if (settled) return {};
  const fs::path record = roaming_root / kRoamingActivationRecordName;
  // No file is no record: it writes nothing later, and is not ours to remove.
  struct stat st {};
  if (::lstat(fsx::through_held(record).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
  warn(fmt::format("{}: {}; it goes, the copies written now being newer", display_path(record), settled.error().text()));
  return fsx::remove_path(record);
}

Result<std::optional<Json>> read_durable(const DurableFile& doc) {
  auto read = read_copies(doc);
  if (!read) return std::unexpected(read.error());
  return read->copy_wins() ? std::move(read->copy) : std::move(read->main);
}

Result<std::optional<Json>> load_durable(const DurableFile& doc) {
  auto read = read_copies(doc);
  if (!read) return std::unexpected(read.error());
  auto& [main, copy, m, c] = *read;
  if (!main && !copy) return std::nullopt;

  if (read->copy_wins()) {
    // A load never creates the main folder: it may belong to a client that is gone.
    std::error_code ec;
    if (fs::is_directory(doc.folder, ec)) restore_durable_copy(doc, doc.folder, *copy, c);
    return copy;
  }
  if (!copy || m > c + kSameSaveSeconds) {
    if (m > 0.0) restore_durable_copy(doc, doc.copy_folder, *main, m);
  }
  return main;
}

}  // namespace velkaro

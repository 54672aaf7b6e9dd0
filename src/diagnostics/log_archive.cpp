#include "diagnostics/log_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "clients/discovery.h"
#include "clients/game_client.h"
#include "fsx/fsx.h"
#include "json/json_io.h"
#include "log/log.h"
#include "platform/folders.h"
#include "profiles/private_keys.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

AppError zip_error(zip_t* zip, std::string_view what) {
  return AppError::io_kind(IoKind::Other, fmt::format("{}: {}", what, zip_strerror(zip)));
}

AppError invalid_path(std::string text) { return new_coded_error(ErrorCode::InvalidPath, std::move(text)); }

// Present, a regular file (a FIFO or a device is passed over like a folder), not a
// link, at most 16 MiB.
bool qualifies_for_archive(const fs::path& file) {
  std::error_code ec;
  fs::file_status target = fs::status(file, ec);
  if (ec || !fs::is_regular_file(target)) return false;
  if (fs::is_symlink(fs::symlink_status(file, ec)) || ec) return false;
  auto size = fs::file_size(file, ec);
  return !ec && size <= kMaxArchivedFileBytes;
}

// The file whole, its last name not followed; none when it grew past the limit, went or
// became a link or no regular file after it qualified.
Result<std::optional<std::string>> read_archived_file(const fs::path& file) {
  auto bytes = fsx::read_unlinked_file_bytes(file, kMaxArchivedFileBytes);
  if (!bytes) {
    const int e = bytes.error().sys_errno();
    if (fsx::is_too_large(bytes.error()) || e == 0 || fsx::is_missing(e) || e == ELOOP || e == EISDIR) {
      return std::optional<std::string>();
    }
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Null and the empty text hold nothing to hide, and tell support that the key is unset.
bool holds_a_value(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

void redact(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_private_config_key(it.key()) && holds_a_value(*it)) {
        // Whatever its type: a number or a list can be a secret as well as a text.
        *it = "<redacted>";
      } else {
        redact(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redact(item);
  }
}

Status add_config_file(LogArchive& archive, std::string_view name, const fs::path& file) {
  if (!qualifies_for_archive(file)) return {};
  auto bytes = read_archived_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  return archive.add(name, redact_config_document(**bytes));
}

std::string folder_listing(std::string_view label, const fs::path& folder) {
  std::string out = fmt::format("{}: {}\n", label, display_path(folder));
  // The archive is for support and changes nothing: a folder it cannot list shows empty.
  std::vector<std::string> lines = list_folder_lines(fsx::list_files(folder).value_or(std::vector<fs::path>{}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  out += "\n";
  return out;
}

}  // namespace

Result<LogArchive> LogArchive::create(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::from_error_code(ec, display_path(path.parent_path())));
  }
  // Never through a link found there nor waiting on a FIFO: only a regular file is ours
  // to truncate.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (::ftruncate(fd, 0) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return std::unexpected(io_error_at(err, path));
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = fmt::format("{}: {}", display_path(path), zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(AppError::io_kind(IoKind::Other, text));
  }
  return LogArchive(zip, path);
}

LogArchive::LogArchive(LogArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), path_(std::move(other.path_)) {}

LogArchive::~LogArchive() {
  // An archive left open by a failure keeps the entries written so far.
  if (zip_ != nullptr) (void)finish();
}

Status LogArchive::add(std::string_view name, std::string bytes) {
  void* data = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (data == nullptr) return std::unexpected(AppError::io_errno(ENOMEM));
  std::memcpy(data, bytes.data(), bytes.size());
  zip_source_t* source = zip_source_buffer(zip_, data, bytes.size(), 1);
  if (source == nullptr) {
    std::free(data);
    return std::unexpected(zip_error(zip_, std::string(name)));
  }
  std::string entry(name);
  zip_int64_t index = zip_file_add(zip_, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(zip_error(zip_, entry));
  }
  auto i = static_cast<zip_uint64_t>(index);
  constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_dostime(zip_, i, 0, kDosDate1980, 0) != 0 ||
      zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0) {
    return std::unexpected(zip_error(zip_, entry));
  }
  return {};
}

Status LogArchive::finish() {
  zip_t* zip = std::exchange(zip_, nullptr);
  if (zip == nullptr) return {};
  bool empty = zip_get_num_entries(zip, 0) == 0;
  if (zip_close(zip) != 0) {
    AppError error = zip_error(zip, display_path(path_));
    zip_discard(zip);
    return std::unexpected(error);
  }
  // libzip removes an archive without entries; an empty archive is still an archive.
  if (empty) {
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    return fsx::write_file_atomic(path_, std::string_view(kEmptyZip, sizeof kEmptyZip));
  }
  return {};
}

Status add_file_to_zip(LogArchive& archive, std::string_view name, const fs::path& file) {
  if (!qualifies_for_archive(file)) return {};
  auto bytes = read_archived_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  return archive.add(name, std::move(**bytes));
}

std::vector<std::string> list_folder_lines(const std::vector<fs::path>& files) {
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file, ec);
    if (ec) size = 0;
    lines.push_back(fmt::format("  {} ({} B)", utf8_lossy(file.filename().native()), size));
  }
  return lines;
}

std::string redact_config_document(const std::string& bytes) {
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  StrictJsonOptions options;
  options.reject_duplicate_keys = false;
  // A document that does not parse cannot be redacted, and it may still hold private keys
  // that must never leave the machine: only a marker goes into the archive.
  auto value = parse_json_strict(text, options);
  if (!value) return std::string(kUnredactableDocument);
  redact(*value);
  auto pretty = dump_json(*value, 2);
  return pretty ? *pretty : std::string(kUnredactableDocument);
}

std::string log_archive_name(const std::tm& t) {
  return fmt::format("velkaro-logs-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

Status write_log_archive(const Manager& manager, const fs::path& path) {
  std::vector<GameClient> clients = discover_clients(manager);
  auto created = LogArchive::create(path);
  if (!created) return std::unexpected(created.error());
  LogArchive& archive = *created;

  // Log files it cannot list are left out, as files it cannot read are.
  for (const auto& file : fsx::list_files(logs_dir(manager.state_root)).value_or(std::vector<fs::path>{})) {
    std::string name = file.filename().native();
    if (!is_valid_utf8(name)) {
      log_warn(log_target::kLib, fmt::format("log archive: skipping {}: its name is not UTF-8", display_path(file)));
      continue;
    }
    if (auto r = add_file_to_zip(archive, "manager/" + name, file); !r) return r;
  }
  if (auto r = add_file_to_zip(archive, "manager/settings.json", settings_path(manager.roaming_root)); !r) return r;

  for (const auto& client : clients) {
    std::string prefix = "clients/" + client_key(client.path);
    fs::path state_dir = client_state_dir(manager.state_root, client.path);
    std::string about = fmt::format("{}\n{}\n", display_path(client.path), format_game_version(client.version));
    if (auto r = archive.add(prefix + "/client.txt", std::move(about)); !r) return r;
    std::string listing = folder_listing("mods", client.mods_dir) + folder_listing("res_mods", client.res_mods_dir) +
                          folder_listing("disabled", state_dir / "disabled");
    if (auto r = archive.add(prefix + "/listing.txt", std::move(listing)); !r) return r;
    for (const char* name : {"python.log", "version.xml", "paths.xml"}) {
      if (auto r = add_file_to_zip(archive, prefix + "/" + name, client.path / name); !r) return r;
    }
    fs::path configs = modpack_config_dir(client.path);
    for (const char* name : {"config.json", "components.json", "profiles.json"}) {
      if (auto r = add_config_file(archive, prefix + "/configs/" + name, configs / name); !r) return r;
    }
    for (const char* name : {"manifest.ini", "client.ini"}) {
      if (auto r = add_file_to_zip(archive, prefix + "/state/" + name, state_dir / name); !r) return r;
    }
    // Records that settling refused, kept for support: they name paths, never a secret.
    std::vector<std::string> kept;
    for (const auto& file : fsx::list_files(state_dir).value_or(std::vector<fs::path>{})) {
      const std::string name = file.filename().native();
      if (name.ends_with(fsx::kDamagedRecordSuffix) && is_valid_utf8(name)) kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    for (const auto& name : kept) {
      if (auto r = add_file_to_zip(archive, prefix + "/state/" + name, state_dir / name); !r) return r;
    }
  }
  return archive.finish();
}

Result<fs::path> collect_logs(const Manager& manager) {
  std::optional<fs::path> folder = desktop_dir();
  if (!folder) folder = home_dir();
  if (!folder) return std::unexpected(invalid_path("no desktop folder"));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fs::path path = *folder / log_archive_name(local);
  if (auto written = write_log_archive(manager, path); !written) return std::unexpected(written.error());
  return path;
}

}  // namespace velkaro

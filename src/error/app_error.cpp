/*
 * Builds the error values the program passes around, picks the code the page gets for each, and
 * turns them into JSON or debug text. A factory fills in an AppError for one variant; error_code
 * later reads that variant, and for an I/O error its errno or kind, to choose what
 * serialize_app_error sends. The second half keeps a process-wide, mutex-guarded table from folder
 * descriptors to paths. io_error_at looks paths under /proc/self/fd up in it, so a message names
 * the real folder only between name_held_folder and forget_held_folder for that descriptor.
 */
#include "error/app_error.h"
#include "error/held_folders.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "text/utf8.h"

namespace velkaro {
namespace {

struct CodeNames {
  std::string_view wire;
  std::string_view debug;
};

// Indexed by the numeric value of ErrorCode, so the rows must keep the enum's order: DiskFull is
// 22 and finds "disk_full". A missing row still compiles and leaves the last code with empty
// names.
constexpr std::array<CodeNames, kErrorCodeCount> kNames{{
    {"io", "Io"},
    {"json", "Json"},
    {"http", "Http"},
    {"client_not_found", "ClientNotFound"},
    {"client_running", "ClientRunning"},
    {"not_installed", "NotInstalled"},
    {"unknown_component", "UnknownComponent"},
    {"required_component", "RequiredComponent"},
    {"profile_limit", "ProfileLimit"},
    {"profile_name", "ProfileName"},
    {"profile_missing", "ProfileMissing"},
    {"profile_code", "ProfileCode"},
    {"snapshot_missing", "SnapshotMissing"},
    {"snapshot_failed", "SnapshotFailed"},
    {"checksum_mismatch", "ChecksumMismatch"},
    {"release_unavailable", "ReleaseUnavailable"},
    {"invalid_path", "InvalidPath"},
    {"autostart", "Autostart"},
    {"busy", "Busy"},
    {"client_unsupported", "ClientUnsupported"},
    {"signature_invalid", "SignatureInvalid"},
    {"untrusted_host", "UntrustedHost"},
    {"disk_full", "DiskFull"},
    {"file_locked", "FileLocked"},
    {"not_enough_space", "NotEnoughSpace"},
    {"rollback_failed", "RollbackFailed"},
    {"nothing_to_restore", "NothingToRestore"},
    {"set_limit", "SetLimit"},
    {"set_name", "SetName"},
    {"set_missing", "SetMissing"},
    {"set_code", "SetCode"},
    {"offline", "Offline"},
    {"invalid_data", "InvalidData"},
}};

std::string_view io_kind_debug(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Other: break;
  }
  return "Other";
}

// Where there is an errno, this kind only feeds the debug text; error_code goes by the number
// itself. ETXTBSY is Other here and still becomes FileLocked there.
IoKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoKind::NotFound;
    case EEXIST: return IoKind::AlreadyExists;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case EINVAL: return IoKind::InvalidInput;
    case EINTR: return IoKind::Interrupted;
    default: return IoKind::Other;
  }
}

}  // namespace

std::string_view wire_name(ErrorCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i].wire : kNames[0].wire;
}

std::string_view debug_name(ErrorCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i].debug : kNames[0].debug;
}

// The row's index is the code. The match is exact, and an unknown name gives none rather than
// falling back to Io as the lookups above do.
std::optional<ErrorCode> code_from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].wire == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string errno_text(int errnum) {
  // A buffer of the call's own lets several threads format errors at once, which strerror does not
  // promise.
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

AppError AppError::io_errno(int errnum, std::string text) {
  AppError e;
  e.variant_ = Variant::Io;
  e.errno_ = errnum;
  e.io_kind_ = kind_of_errno(errnum);
  e.text_ = std::move(text);
  return e;
}

AppError AppError::io_errno(int errnum) { return io_errno(errnum, errno_text(errnum)); }

// errno_ stays 0, which tells error_code to go by the kind, and is_read_failure to see no read
// failure.
AppError AppError::io_kind(IoKind kind, std::string text) {
  AppError e;
  e.variant_ = Variant::Io;
  e.io_kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

AppError AppError::from_error_code(const std::error_code& ec, std::string text) {
  // Only these two categories hold errno values on Linux; a 2 from another category would be
  // mistaken for ENOENT.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value(), std::move(text));
  }
  return io_kind(IoKind::Other, std::move(text));
}

AppError AppError::json(std::string text) {
  AppError e;
  e.variant_ = Variant::Json;
  e.code_ = ErrorCode::Json;
  e.text_ = std::move(text);
  return e;
}

AppError AppError::http(std::string text) {
  AppError e;
  e.variant_ = Variant::Http;
  e.code_ = ErrorCode::Http;
  e.text_ = std::move(text);
  return e;
}

AppError AppError::coded(ErrorCode code, std::string message) {
  AppError e;
  e.variant_ = Variant::Coded;
  e.code_ = code;
  e.text_ = std::move(message);
  return e;
}

std::string AppError::debug() const {
  nlohmann::json quoted = text_;
  // Dumping as JSON adds the quotes and escapes; the replace handler keeps invalid UTF-8 from
  // throwing.
  std::string q = quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  switch (variant_) {
    case Variant::Io:
      if (errno_ != 0) {
        // Doubled braces print as single ones: ENOENT with text x gives Io(Os { code: 2, kind:
        // NotFound, message: "x" }).
        return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", errno_,
                           io_kind_debug(io_kind_), q);
      }
      return fmt::format("Io(Custom {{ kind: {}, error: {} }})", io_kind_debug(io_kind_), q);
    case Variant::Json: return fmt::format("Json(Error({}))", q);
    case Variant::Http: return fmt::format("Http(Error({}))", q);
    case Variant::Coded:
      return fmt::format("Coded {{ code: {}, message: {} }}", debug_name(code_), q);
  }
  return q;
}

AppError new_coded_error(ErrorCode code, std::string message) {
  return AppError::coded(code, std::move(message));
}

ErrorCode error_code(const AppError& error) {
  switch (error.variant()) {
    case AppError::Variant::Json: return ErrorCode::Json;
    case AppError::Variant::Http: return ErrorCode::Http;
    case AppError::Variant::Coded: return error.coded_code();
    case AppError::Variant::Io: break;
  }
  // Linux numbers in place of the Windows ones: a full disk or quota, a busy executable.
  if (int e = error.sys_errno(); e != 0) {
    if (e == ENOSPC || e == EDQUOT) return ErrorCode::DiskFull;
    if (e == ETXTBSY) return ErrorCode::FileLocked;
    return ErrorCode::Io;
  }
  // Without an errno the kind decides, and StorageFull is the only one with a code of its own.
  return error.io_kind() == IoKind::StorageFull ? ErrorCode::DiskFull : ErrorCode::Io;
}

nlohmann::ordered_json serialize_app_error(const AppError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = std::string(wire_name(error_code(error)));
  // The text may carry raw file name bytes, and a default JSON dump throws on invalid UTF-8.
  out["message"] = utf8_lossy(error.text());
  if (!error.host().empty()) out["host"] = utf8_lossy(error.host());
  if (!error.reason().empty()) out["reason"] = error.reason();
  return out;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

constexpr std::string_view kDescriptorFolder = "/proc/self/fd/";

struct HeldFolders {
  std::mutex mutex;
  std::unordered_map<int, std::filesystem::path> paths;
};

HeldFolders& held_folders() {
  // Never destroyed: folders may still be held while the process exits.
  static auto* folders = new HeldFolders;
  return *folders;
}

}  // namespace

void name_held_folder(int fd, const std::filesystem::path& path) {
  HeldFolders& held = held_folders();
  std::lock_guard lock(held.mutex);
  // The system reuses the numbers of closed descriptors, so a new folder must replace any older
  // entry.
  held.paths.insert_or_assign(fd, path);
}

// Call it before closing the descriptor: afterwards another thread may get the same number and
// register it, and this would erase that entry.
void forget_held_folder(int fd) {
  HeldFolders& held = held_folders();
  std::lock_guard lock(held.mutex);
  held.paths.erase(fd);
}

// With 7 registered as /games/x, /proc/self/fd/7/mods/a.txt becomes /games/x/mods/a.txt. A path
// that does not fit the pattern, or whose descriptor is not registered, comes back unchanged.
std::filesystem::path path_for_errors(const std::filesystem::path& path) {
  std::string_view text = path.native();
  if (!text.starts_with(kDescriptorFolder)) return path;
  text.remove_prefix(kDescriptorFolder.size());
  std::size_t digits = text.find_first_not_of("0123456789");
  if (digits == std::string_view::npos) digits = text.size();
  int fd = 0;
  // from_chars also fails on a number too large for an int.
  if (digits == 0 || std::from_chars(text.data(), text.data() + digits, fd).ec != std::errc{}) return path;
  std::string_view rest = text.substr(digits);
  // Something like 7x is no descriptor number followed by a path.
  if (!rest.empty() && rest.front() != '/') return path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  HeldFolders& held = held_folders();
  std::lock_guard lock(held.mutex);
  auto it = held.paths.find(fd);
  if (it == held.paths.end()) return path;
  // The leading slashes had to go first, as operator/ drops its left side when the right one is
  // absolute. An empty rest is kept apart because joining it would add a trailing slash.
  return rest.empty() ? it->second : it->second / rest;
}

AppError io_error_at(int errnum, const std::filesystem::path& path) {
  // display_path has already replaced invalid UTF-8, so the plain dump below cannot throw on it.
  nlohmann::json quoted = display_path(path_for_errors(path));
  return AppError::io_errno(errnum, fmt::format("{} at path {}", errno_text(errnum), quoted.dump()));
}

}  // namespace velkaro

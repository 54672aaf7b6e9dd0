// The one error type of the native side and its 33 codes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace velkaro {

enum class ErrorCode : std::uint8_t {
  Io = 0,
  Json = 1,
  Http = 2,
  ClientNotFound = 3,
  ClientRunning = 4,
  NotInstalled = 5,
  UnknownComponent = 6,
  RequiredComponent = 7,
  ProfileLimit = 8,
  ProfileName = 9,
  ProfileMissing = 10,
  ProfileCode = 11,
  SnapshotMissing = 12,
  SnapshotFailed = 13,
  ChecksumMismatch = 14,
  ReleaseUnavailable = 15,
  InvalidPath = 16,
  Autostart = 17,
  Busy = 18,
  ClientUnsupported = 19,
  SignatureInvalid = 20,
  UntrustedHost = 21,
  DiskFull = 22,
  FileLocked = 23,
  NotEnoughSpace = 24,
  RollbackFailed = 25,
  NothingToRestore = 26,
  SetLimit = 27,
  SetName = 28,
  SetMissing = 29,
  SetCode = 30,
  Offline = 31,
  // A work record that cannot be read, kept aside: the client goes on from its files.
  InvalidData = 32,
};

inline constexpr int kErrorCodeCount = 33;

// Snake-case name sent to the page; any value outside the table gives "io".
std::string_view wire_name(ErrorCode code);
// CamelCase name used in debug output.
std::string_view debug_name(ErrorCode code);
// The code whose wire name this is, if any.
std::optional<ErrorCode> code_from_wire_name(std::string_view name);

// The kind of an I/O error that carries no system error number.
enum class IoKind : std::uint8_t {
  Other,
  NotFound,
  AlreadyExists,
  StorageFull,
  InvalidData,
  InvalidInput,
  Interrupted,
};

class AppError {
 public:
  enum class Variant : std::uint8_t { Io, Json, Http, Coded };

  // An I/O error reported by the system with its error number.
  static AppError io_errno(int errnum, std::string text);
  static AppError io_errno(int errnum);
  // An I/O error that carries only a kind.
  static AppError io_kind(IoKind kind, std::string text);
  static AppError from_error_code(const std::error_code& ec, std::string text);
  static AppError json(std::string text);
  static AppError http(std::string text);
  static AppError coded(ErrorCode code, std::string message);

  Variant variant() const { return variant_; }
  // The text form: the inner error's text or the coded message, nothing added.
  const std::string& text() const { return text_; }
  // The debug form, for diagnostics only.
  std::string debug() const;
  // The coded variant's own code (Io for the other variants).
  ErrorCode coded_code() const { return code_; }
  // The system error number of an Io error, 0 when it carries none.
  int sys_errno() const { return errno_; }
  IoKind io_kind() const { return io_kind_; }
  // The host whose request failed, sent beside the message for the page; empty when none.
  const std::string& host() const { return host_; }
  AppError&& with_host(std::string host) && {
    host_ = std::move(host);
    return std::move(*this);
  }
  // A word sent beside the message where the code alone does not tell the page enough
  // (which step of an update failed, a file that is no INI); empty when none.
  const std::string& reason() const { return reason_; }
  AppError&& with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }

 private:
  AppError() = default;
  Variant variant_ = Variant::Io;
  ErrorCode code_ = ErrorCode::Io;
  IoKind io_kind_ = IoKind::Other;
  int errno_ = 0;
  std::string text_;
  std::string host_;
  std::string reason_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

AppError new_coded_error(ErrorCode code, std::string message);

// The code the page sees: Json, Http, the coded code, or the classification of an Io error.
ErrorCode error_code(const AppError& error);

// The wire form {"code", "message"} of a failed command, with "host" and "reason" when the
// error has them.
nlohmann::ordered_json serialize_app_error(const AppError& error);

// The system text of an errno value, as strerror gives it.
std::string errno_text(int errnum);

// An Io error for a failed call on a path: "<system text> at path \"<path>\"".
AppError io_error_at(int errnum, const std::filesystem::path& path);

// Path text for messages: the stored text with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace velkaro

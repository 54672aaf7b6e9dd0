// The log output: named targets, info and up, standard output and manager.log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velkaro {

namespace log_target {
inline constexpr std::string_view kLib = "velkaro_manager_lib";
inline constexpr std::string_view kInstall = "velkaro_manager_lib::install";
inline constexpr std::string_view kCatalog = "velkaro_manager_lib::catalog";
inline constexpr std::string_view kSets = "velkaro_manager_lib::sets";
inline constexpr std::string_view kDurable = "velkaro_manager_lib::durable";
inline constexpr std::string_view kBackground = "velkaro_manager_lib::background";
inline constexpr std::string_view kPatchStage = "velkaro_manager_lib::patch::stage";
inline constexpr std::string_view kPatchMigrate = "velkaro_manager_lib::patch::migrate";
inline constexpr std::string_view kServiceCheck = "velkaro_manager_lib::service::check";
inline constexpr std::string_view kServiceSetup = "velkaro_manager_lib::service::setup";
}  // namespace log_target

enum class LogLevel { Info, Warn, Error };

struct LogOptions {
  // The folder of manager.log; empty for no file.
  std::filesystem::path logs_dir;
  // The headless host keeps standard output for its protocol.
  bool to_stdout = true;
  bool to_stderr = false;
  std::size_t max_file_bytes = 40000;
};

// Starts the log output; records made before it go nowhere. Safe to call again.
void init_logging(const LogOptions& options);
void shutdown_logging();

void log_message(LogLevel level, std::string_view target, std::string_view message);

inline void log_info(std::string_view target, std::string_view message) {
  log_message(LogLevel::Info, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log_message(LogLevel::Warn, target, message);
}
inline void log_error(std::string_view target, std::string_view message) {
  log_message(LogLevel::Error, target, message);
}

// One formatted line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", UTC.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::int64_t unix_seconds);

}  // namespace velkaro

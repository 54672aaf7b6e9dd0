// The support log archive: the manager's logs, its settings and each client's state in
// one zip, the private keys of the configuration redacted.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

typedef struct zip zip_t;

namespace velkaro {

struct Manager;

// Entries of at most this size go into the archive.
inline constexpr std::uint64_t kMaxArchivedFileBytes = 16 * 1024 * 1024;

// A zip archive written entry by entry: deflate level 6, 1980-01-01 00:00:00, Unix 0644.
class LogArchive {
 public:
  // Creates (or truncates) the file.
  static Result<LogArchive> create(const std::filesystem::path& path);
  LogArchive(LogArchive&& other) noexcept;
  LogArchive& operator=(LogArchive&&) = delete;
  ~LogArchive();

  Status add(std::string_view name, std::string bytes);
  // Writes the central directory and closes the file.
  Status finish();

 private:
  LogArchive(zip_t* zip, std::filesystem::path path) : zip_(zip), path_(std::move(path)) {}
  zip_t* zip_ = nullptr;
  std::filesystem::path path_;
};

// The file whole, unless it is missing, not a regular file, a link or over 16 MiB (then
// nothing is added).
Status add_file_to_zip(LogArchive& archive, std::string_view name, const std::filesystem::path& file);
// "  <name> (<length> B)" for each file.
std::vector<std::string> list_folder_lines(const std::vector<std::filesystem::path>& files);
// The configuration file parsed, the value of every private key at any depth redacted
// (any value but null and the empty text), pretty with sorted keys; when they are no JSON
// only this marker, since a private key could hide in them.
inline constexpr std::string_view kUnredactableDocument = "<redacted: not valid JSON>\n";
std::string redact_config_document(const std::string& bytes);

// "velkaro-logs-%Y%m%d-%H%M%S.zip" of the local time.
std::string log_archive_name(const std::tm& local_time);
// Writes the whole archive to the path.
Status write_log_archive(const Manager& manager, const std::filesystem::path& path);
// The archive on the desktop (else in the home folder); its full path.
Result<std::filesystem::path> collect_logs(const Manager& manager);

}  // namespace velkaro

// Temporary folders and environment settings that undo themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace velkaro::test {

// A fresh folder under the system's temporary folder, removed with its tree at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
// The bytes of a UTF-16LE text file holding the text, its byte-order mark first.
inline std::string utf16le_file_bytes(std::string_view utf8) { return "\xFF\xFE" + utf16le_bytes(utf8_to_utf16(utf8)); }
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Names of the entries directly in a folder, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& folder);
// Every regular file below a folder with its content, by relative path (none when missing).
std::map<std::string, std::string> file_contents(const std::filesystem::path& root);

// Files that a reader must refuse at once, without waiting or filling memory: a sparse
// file claiming 200 GiB, a FIFO without a writer, a link to /dev/zero.
enum class HostileFile { Sparse, Fifo, EndlessDevice };
inline constexpr HostileFile kHostileFiles[] = {HostileFile::Sparse, HostileFile::Fifo, HostileFile::EndlessDevice};
// Puts one at the path (its folder created, anything there replaced).
void make_hostile_file(const std::filesystem::path& path, HostileFile kind);
std::string hostile_name(HostileFile kind);
// A sparse file of that length: it claims the size and holds nothing.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace velkaro::test

// Sets that travel as files: the set file (".dvset"), the whole library (".json") and
// the import that takes either of them, or a set code, from a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "sets/set_code.h"
#include "sets/set_library.h"

namespace velkaro::sets {

inline constexpr std::string_view kSetFileFormat = "durnevaro-component-set";
inline constexpr std::size_t kMaxImportFileBytes = 65536;

// The set file's text: format, version 1, name and components, two-space indentation
// and one final newline.
Result<std::string> write_set_file(const ComponentSet& set);
// The library export: the form of sets.json followed by one newline.
Result<std::string> write_library_file(const SetsFile& library);

// A set file in its accepted forms, normalized; SetCode for anything else.
Result<SetPayload> read_set_file(std::string_view text);

// Merges another copy of the library into ours under the tombstone rule; both normalized.
SetsFile merge_set_libraries(const SetsFile& current, const SetsFile& incoming);

// What an import file holds: another copy of the library (normalized), or else one set
// from a set code or a set file.
struct ImportFile {
  std::optional<SetsFile> library;
  SetPayload set;
};
// The file as an import takes it; nothing else is read.
Result<ImportFile> read_import_file(const std::filesystem::path& file);
// The library with the file taken in: merged with the file's library, or with its set
// added unless an equal one is there already (add_imported_set).
Result<SetsFile> take_import(SetsFile current, const ImportFile& file,
                             const SetSources& sources = system_set_sources());

// Takes a library, a set code or a set file from the file and merges or adds it into
// sets.json; nothing is written when a step fails.
Status import_set_file_into_library(const std::filesystem::path& sets_file, const std::filesystem::path& file);

// The path an export is written to: unchanged when its extension equals the wanted one in
// ASCII case, else the path text with "." and the extension appended.
std::filesystem::path ensure_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace velkaro::sets

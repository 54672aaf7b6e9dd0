// INI files of the manager (manifest.ini, client.ini, snapshot.ini) and of installer
// profiles: written as UTF-16LE with a byte-order mark and CR LF, read tolerantly.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.h"

namespace velkaro {

class IniDocument {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };

  // Sections keep the order of their first key, keys the order in which they were set;
  // setting a key again replaces its value in place.
  void set(std::string_view section, std::string_view key, std::string value);
  // set() for a key that the writer knows is not in the section yet: it is appended
  // without a search, so a long list of numbered keys costs no more than its length.
  void add_new(std::string_view section, std::string_view key, std::string value);

  // The first section of that name (names compare exactly).
  const Section* section(std::string_view name) const;
  // The first value of the key in the first section of that name.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

  const std::vector<Section>& sections() const { return sections_; }
  // Used by the reader: appends without looking for an earlier section or key.
  Section& append_section(std::string name);

 private:
  // The first section of that name, appended when there is none.
  Section& section_to_set(std::string_view name);

  std::vector<Section> sections_;
};

// Sections "[name]", key lines "key=value" or "key:value" (the first "=" or ":" splits),
// comments ";" and "#", blank lines; names and values trimmed, nothing unquoted or
// unescaped, keys before the first section dropped. The error is "<line>:<column> <why>".
std::expected<IniDocument, std::string> parse_ini_text(std::string_view text);
// "[name]" and "key=value" lines ended by CR LF, an empty line before every section but
// the first, nothing escaped.
std::string render_ini_text(const IniDocument& document);

// None when the path is not an existing regular file; bytes decoded by their byte-order
// mark (UTF-8 without one, malformed sequences replaced); Io "ini: {}" with the reason
// "ini_syntax" when unparsable.
Result<std::optional<IniDocument>> load_ini(const std::filesystem::path& path);
// The bytes of the file write_ini_file writes: UTF-16LE behind FF FE; InvalidPath for a
// name or value that holds CR or LF.
Result<std::string> ini_file_bytes(const IniDocument& document);
// Creates the folder, writes UTF-16LE behind FF FE, atomically. A name or value holding
// CR or LF is refused with InvalidPath, so no value can add lines to the file.
Status write_ini_file(const std::filesystem::path& path, const IniDocument& document);

// Split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> split_ini_list(std::string_view value);

}  // namespace velkaro

/*
 * Turns INI text into sections with their entries, in the order of the text, and renders them back
 * for an atomic write. Loading decodes the bytes and hands the text to the line parser, while
 * writing checks every name and value, renders, encodes and measures the result before it touches
 * the disk. The parser appends repeated sections and keys as they come, whereas lookups stop at
 * the first match, so later duplicates stay in the document without being found by get.
 */
#include "deploy/ini.h"

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without white space at its ends when it is ASCII; a null view when it is not.
std::string_view trimmed_ascii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return {};
  }
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  // Not null for an empty text.
  return text.empty() ? std::string_view("") : text;
}

// trim_white_space without decoding for ASCII text, the usual line.
std::string trim(std::string_view text) {
  std::string_view ascii = trimmed_ascii(text);
  return ascii.data() == nullptr ? trim_white_space(text) : std::string(ascii);
}

// FF FE and the text as UTF-16LE. ASCII text, the usual manifest, is widened directly.
std::string utf16le_with_bom(std::string_view text) {
  std::string out = "\xFF\xFE";
  out.resize(2 + 2 * text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first byte outside ASCII drops what was widened so far and converts the whole text anew,
    // because one character may then take several bytes.
    if (static_cast<unsigned char>(text[i]) >= 0x80) return "\xFF\xFE" + utf16le_bytes(utf8_to_utf16(text));
    // The offset of 2 skips the byte-order mark: for "AB", A lands at bytes 2 and 3 and B at bytes
    // 4 and 5, low byte first.
    out[2 + 2 * i] = text[i];
    out[3 + 2 * i] = '\0';
  }
  return out;
}

}  // namespace

IniDocument::Section& IniDocument::section_to_set(std::string_view name) {
  for (auto& s : sections_) {
    if (s.name == name) return s;
  }
  return append_section(std::string(name));
}

void IniDocument::set(std::string_view section, std::string_view key, std::string value) {
  Section* target = &section_to_set(section);
  for (auto& [k, v] : target->entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  target->entries.emplace_back(std::string(key), std::move(value));
}

void IniDocument::add_new(std::string_view section, std::string_view key, std::string value) {
  // A key that is in the section already would get a second entry here, and get would go on
  // returning the older one.
  section_to_set(section).entries.emplace_back(std::string(key), std::move(value));
}

const IniDocument::Section* IniDocument::section(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<std::string> IniDocument::get(std::string_view section_name, std::string_view key) const {
  const Section* s = section(section_name);
  if (s == nullptr) return std::nullopt;
  for (const auto& [k, v] : s->entries) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The reference holds only until the next append, which may move the sections in memory. The
// parser therefore takes a new one at each header.
IniDocument::Section& IniDocument::append_section(std::string name) {
  sections_.push_back({std::move(name), {}});
  return sections_.back();
}

std::expected<IniDocument, std::string> parse_ini_text(std::string_view text) {
  IniDocument doc;
  IniDocument::Section* current = nullptr;
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto end = text.find_first_of("\r\n");
    // On the last line without a line end, end is npos and substr takes all that is left.
    std::string_view raw = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      // CR LF is one line end; a lone CR or LF ends a line too.
      std::size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
      text.remove_prefix(end + skip);
    }
    // Blank lines and comments are counted too, so that the number in an error matches the line in
    // the file.
    ++line_no;
    // An ASCII line, the usual one, is trimmed in place: only its key and value are copied.
    std::string trimmed;
    std::string_view line = trimmed_ascii(raw);
    if (line.data() == nullptr) {
      trimmed = trim_white_space(raw);
      line = trimmed;
    }
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    std::size_t indent = raw.find(line.front());
    auto column_at = [&](std::size_t byte) { return code_point_count(raw.substr(0, indent + byte)) + 1; };
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string::npos) {
        return std::unexpected(fmt::format("{}:{} expecting \"]\" but found end of line", line_no, column_at(line.size())));
      }
      // Text after the first "]" is ignored, and "[]" opens a section with an empty name.
      current = &doc.append_section(trim(line.substr(1, close - 1)));
      continue;
    }
    // Whichever separator comes first splits the line: "a:b=c" gives the key "a" and the value
    // "b=c".
    auto sep = line.find_first_of("=:");
    if (sep == std::string::npos) {
      // This comes before the check for a section, so a line without a separator is an error even
      // where its entry would have been dropped.
      return std::unexpected(fmt::format("{}:{} expecting \"=\" or \":\" after a key", line_no, column_at(line.size())));
    }
    std::string key = trim(line.substr(0, sep));
    if (current == nullptr) continue;  // before any section: never read
    current->entries.emplace_back(std::move(key), trim(line.substr(sep + 1)));
  }
  return doc;
}

std::string render_ini_text(const IniDocument& document) {
  std::string out;
  bool first = true;
  for (const auto& section : document.sections()) {
    if (!first) out += "\r\n";
    first = false;
    out.append("[").append(section.name).append("]\r\n");
    for (const auto& [key, value] : section.entries) out.append(key).append("=").append(value).append("\r\n");
  }
  return out;
}

Result<std::optional<IniDocument>> load_ini(const std::filesystem::path& path) {
  std::error_code ec;
  // A path whose type cannot be determined also counts as no file rather than as an error.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::optional<IniDocument>{};
  auto bytes = fsx::read_file_bytes(path, fsx::kRecordReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = parse_ini_text(whatwg_decode(*bytes));
  if (!doc) {
    return std::unexpected(
        AppError::io_kind(IoKind::InvalidData, fmt::format("ini: {}", doc.error())).with_reason("ini_syntax"));
  }
  return std::optional<IniDocument>(std::move(*doc));
}

Result<std::string> ini_file_bytes(const IniDocument& document) {
  for (const auto& section : document.sections()) {
    if (has_line_break(section.name)) {
      return std::unexpected(new_coded_error(
          ErrorCode::InvalidPath, fmt::format("the INI section name {} holds a line break", utf8_lossy(section.name))));
    }
    for (const auto& [key, value] : section.entries) {
      // Since rendering escapes nothing, a value "a\r\nb=c" would be read back as two entries.
      if (has_line_break(key) || has_line_break(value)) {
        return std::unexpected(new_coded_error(
            ErrorCode::InvalidPath, fmt::format("the INI entry {} of [{}] holds a line break", utf8_lossy(key),
                                                utf8_lossy(section.name))));
      }
    }
  }
  return utf16le_with_bom(render_ini_text(document));
}

Status write_ini_file(const std::filesystem::path& path, const IniDocument& document) {
  auto bytes = ini_file_bytes(document);
  if (!bytes) return std::unexpected(bytes.error());
  // load_ini would refuse the file: the one in place, readable still, is kept.
  if (bytes->size() > fsx::kRecordReadLimit) {
    return std::unexpected(AppError::io_kind(
        IoKind::InvalidData, fmt::format("ini: {} would be {} bytes, more than the {} that can be read back",
                                         display_path(path), bytes->size(), fsx::kRecordReadLimit)));
  }
  std::error_code ec;
  auto folder = path.parent_path();
  // A bare file name has no parent path, so there is no folder to create.
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), folder));
  }
  return fsx::write_file_atomic(path, *bytes);
}

std::vector<std::string> split_ini_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = value.find(',', start);
    std::string piece = trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // "a, ,b" gives "a" and "b". After a comma at the very end, start equals the size, which
    // substr accepts, and the empty piece is dropped.
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace velkaro

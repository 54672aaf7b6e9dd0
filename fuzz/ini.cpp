// The INI reader of the manager's own files and of installer profiles: the text form,
// the file form (decoded by its byte-order mark) and the writer's round trip.
#include "deploy/ini.h"
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace velkaro;

namespace {

bool same_document(const IniDocument& a, const IniDocument& b) {
  if (a.sections().size() != b.sections().size()) return false;
  for (std::size_t i = 0; i < a.sections().size(); ++i) {
    if (a.sections()[i].name != b.sections()[i].name || a.sections()[i].entries != b.sections()[i].entries) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto parsed = parse_ini_text(text);
  if (parsed) {
    // Rendering keeps every section and entry the reader gave.
    auto again = parse_ini_text(render_ini_text(*parsed));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_document(*parsed, *again));
    for (const auto& section : parsed->sections()) {
      for (const auto& [key, value] : section.entries) {
        for (const auto& piece : split_ini_list(value)) FUZZ_CHECK(!piece.empty() && piece.find(',') == std::string::npos);
      }
    }
    // The file the writer makes (UTF-16LE) reads back the same.
    auto path = fuzz::scratch_dir() / "written.ini";
    FUZZ_CHECK(write_ini_file(path, *parsed).has_value());
    auto loaded = load_ini(path);
    FUZZ_CHECK(loaded.has_value() && loaded->has_value());
    FUZZ_CHECK(same_document(*parsed, **loaded));
  } else {
    // "<line>:<column> <why>"
    const std::string& why = parsed.error();
    FUZZ_CHECK(!why.empty() && why.front() >= '1' && why.front() <= '9' && why.find(':') != std::string::npos);
  }

  // The bytes as a file: UTF-8, or UTF-16 behind its byte-order mark.
  auto path = fuzz::scratch_dir() / "input.ini";
  fuzz::put_file(path, text);
  auto loaded = load_ini(path);
  if (loaded) {
    FUZZ_CHECK(loaded->has_value());
    for (const auto& section : (*loaded)->sections()) {
      FUZZ_CHECK(is_valid_utf8(section.name));
      for (const auto& [key, value] : section.entries) FUZZ_CHECK(is_valid_utf8(key) && is_valid_utf8(value));
    }
  }
  return 0;
}

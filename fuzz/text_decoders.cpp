// The UTF-8 and UTF-16 decoders, the WHATWG decode and the white-space helpers.
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  bool valid = is_valid_utf8(bytes);

  // Repair gives UTF-8 and leaves UTF-8 as it is.
  std::string lossy = utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(lossy));
  if (valid) FUZZ_CHECK(lossy == bytes);

  // Code points and UTF-16 go there and back.
  std::u32string cps = utf8_to_code_points(bytes);
  FUZZ_CHECK(code_points_to_utf8(cps) == lossy);
  FUZZ_CHECK(code_point_count(bytes) == cps.size());
  std::u16string units = utf8_to_utf16(bytes);
  FUZZ_CHECK(utf16_to_utf8(units) == lossy);
  FUZZ_CHECK(utf16le_bytes(units).size() == 2 * units.size());

  // The bytes as UTF-16 code units, lone surrogates and all.
  std::u16string raw_units(size / 2, u'\0');
  for (std::size_t i = 0; i < raw_units.size(); ++i) {
    raw_units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  std::string from_units = utf16_to_utf8(raw_units);
  FUZZ_CHECK(is_valid_utf8(from_units));
  // A lone surrogate becomes U+FFFD, one unit as well.
  FUZZ_CHECK(utf8_to_utf16(from_units).size() == raw_units.size());

  // The WHATWG decode: UTF-8 out whatever came in; a UTF-16LE mark decodes the units.
  std::string decoded = whatwg_decode(bytes);
  FUZZ_CHECK(is_valid_utf8(decoded));
  if (bytes.starts_with("\xFF\xFE") && size % 2 == 0) {
    FUZZ_CHECK(decoded == utf16_to_utf8(std::u16string_view(raw_units).substr(1)));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(decoded == utf8_lossy(bytes.substr(3)));
  if (!bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") && !bytes.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(decoded == lossy);
  }

  // Trimming takes white space from the ends only.
  std::string trimmed = trim_white_space(bytes);
  FUZZ_CHECK(is_valid_utf8(trimmed));
  FUZZ_CHECK(lossy.find(trimmed) != std::string::npos);
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  FUZZ_CHECK(is_blank(bytes) == trimmed.empty());
  FUZZ_CHECK(ascii_lower(bytes).size() == bytes.size());
  FUZZ_CHECK(iequals_ascii(bytes, ascii_lower(bytes)));
  return 0;
}

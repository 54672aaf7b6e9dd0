/*
 * Decodes, repairs and converts text between UTF-8, UTF-16 and code points. next_code_point reads
 * UTF-8 and append_utf8 encodes code points; the converters loop over the two until the input is
 * used up. Malformed input becomes U+FFFD in the output instead of an error, and is_valid_utf8 is
 * there for callers that need to know. The functions share no state, so they can be called in any
 * order.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace velkaro {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at bytes[i], advancing i; invalid input gives U+FFFD and
// consumes the maximal subpart, as the WHATWG decoder does.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& ok) {
  // The flag tells a decoding failure from a U+FFFD that the input really spells out as EF BF BD.
  // It is set anew on every call, so a caller must look at it before decoding on.
  ok = true;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  // These bounds are narrowed for the first continuation byte only. After E0 and F0 the raised
  // lower bound rejects overlong forms, after ED the upper bound rejects surrogates, and after F4
  // it rejects values above U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    ++i;
    ok = false;
    return kReplacement;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) {
      ok = false;
      return kReplacement;
    }
    auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so it starts the next character: E2 41 gives U+FFFD and
    // then "A".
    if (b < lower || b > upper) {
      ok = false;
      return kReplacement;
    }
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    // Runs of ASCII, the bulk of most documents, are passed over eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set high bit means a non-ASCII byte somewhere in the word. Which one does not matter,
      // since the decoder below goes on from i one character at a time.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast loop can stop exactly at the end, and next_code_point reads its first byte without
    // a bounds check.
    if (i >= bytes.size()) break;
    next_code_point(bytes, i, ok);
    if (!ok) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced before the
  // length is chosen.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) append_utf8(out, next_code_point(bytes, i, ok));
  return out;
}

std::u32string utf8_to_code_points(std::string_view bytes) {
  std::u32string out;
  // Enough for any input, because each code point uses up at least one byte.
  out.reserve(bytes.size());
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) out.push_back(next_code_point(bytes, i, ok));
  return out;
}

std::string code_points_to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    char32_t cp = next_code_point(bytes, i, ok);
    if (cp >= 0x10000) {
      // What is left fits in 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low surrogate is consumed only when it completes a pair. Otherwise the high one alone
      // is replaced and the next unit is read on its own.
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        char32_t lo = units[++i];
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      } else {
        append_utf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16le_bytes(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string whatwg_decode(std::string_view bytes) {
  // substr stops at the end of the input, so text shorter than a mark simply does not match it.
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  bool le = starts("\xFF\xFE");
  bool be = starts("\xFE\xFF");
  if (starts("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (!le && !be) return utf8_lossy(bytes);
  std::string_view body = bytes.substr(2);
  std::string out;
  out.reserve(body.size() / 2);
  std::u16string units;
  std::size_t i = 0;
  while (i + 1 < body.size()) {
    // Runs of ASCII, the bulk of a manifest, go over byte for byte; the rest through the
    // full decoder, a run of non-ASCII units at a time.
    if (le) {
      std::size_t from = i;
      while (i + 1 < body.size() && static_cast<unsigned char>(body[i]) < 0x80 && body[i + 1] == '\0') i += 2;
      if (i > from) {
        std::size_t at = out.size();
        out.resize(at + (i - from) / 2);
        // Only the low byte of each unit is kept, the high one being zero: 41 00 42 00 gives "AB".
        for (std::size_t k = from; k < i; k += 2) out[at++] = body[k];
        continue;
      }
    }
    units.clear();
    while (i + 1 < body.size()) {
      // Read as unsigned, or a byte from 0x80 up could be sign-extended and spoil the combined
      // unit.
      auto a = static_cast<unsigned char>(body[i]);
      auto b = static_cast<unsigned char>(body[i + 1]);
      char16_t u = static_cast<char16_t>(le ? (a | (b << 8)) : ((a << 8) | b));
      // Back to the ASCII path. An ASCII unit is never half of a surrogate pair, so stopping here
      // cannot split one between two conversions. Big-endian text has no such path and is gathered
      // to its end in one run.
      if (le && u < 0x80) break;
      units.push_back(u);
      i += 2;
    }
    out += utf16_to_utf8(units);
  }
  if (body.size() % 2 != 0) append_utf8(out, kReplacement);  // a dangling byte
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B counts as text.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Trims whole code points, so multi-byte spaces such as U+3000 go too. Invalid bytes come back as
// U+FFFD, which is not white space and therefore stays.
std::string trim_white_space(std::string_view text) {
  std::u32string cps = utf8_to_code_points(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_white_space(cps[b])) ++b;
  while (e > b && is_unicode_white_space(cps[e - 1])) --e;
  return code_points_to_utf8(std::u32string_view(cps).substr(b, e - b));
}

// Empty text counts as blank.
bool is_blank(std::string_view text) {
  for (char32_t cp : utf8_to_code_points(text)) {
    if (!is_unicode_white_space(cp)) return false;
  }
  return true;
}

std::size_t code_point_count(std::string_view text) { return utf8_to_code_points(text).size(); }

// Eight bytes at a time: a large mods folder's archive entries are checked by the thousand.
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, since the text may start at any address.
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) return false;
  }
  // The last bytes, seven at most, that do not fill a word.
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Bytes from 0x80 up are left as they are, so UTF-8 sequences survive and a letter such as "É"
// keeps its case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace velkaro

#include "text/unicode_case.h"

#include <algorithm>

#include <glib.h>

#include "text/utf8.h"

namespace velkaro {

std::string unicode_lower(std::string_view text) {
  // Plain ASCII lowercases to itself with A to Z mapped: no detour through glib.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  std::string valid = utf8_lossy(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

}  // namespace velkaro

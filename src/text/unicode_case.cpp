#include "text/unicode_case.h"

#include <glib.h>

#include "text/utf8.h"

namespace velkaro {

std::string unicode_lower(std::string_view text) {
  std::string valid = utf8_lossy(text);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

}  // namespace velkaro

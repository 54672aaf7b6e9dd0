/*
 * Writes a local time as text, taking the fraction and the offset from the instant itself.
 */
#include "updates/rfc3339.h"

#include <cstdlib>

#include <fmt/format.h>

namespace velkaro {

std::string format_rfc3339(const LocalInstant& instant) {
  const std::tm& t = instant.time;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
  std::uint32_t ns = instant.nanoseconds;
  if (ns != 0) {
    // Tried from the coarsest unit down: 120000000 ns gives ".120", and 1500 ns gives
    // ".000001500".
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  long offset = t.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so an offset of -12600 seconds becomes 210 minutes and prints as
  // "-03:30".
  long minutes = std::labs(offset) / 60;
  out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  return out;
}

std::string now_rfc3339() { return format_rfc3339(local_clock()->now_precise()); }

}  // namespace velkaro

/*
 * Turns a timespec, given or read from the system clock, into fractional seconds.
 */
#include "fsx/file_times.h"

#include <time.h>

#include <cstdint>

namespace velkaro::fsx {

double unix_seconds(const std::timespec& time) {
  if (time.tv_sec < 0) return 0.0;
  // Integer division drops the rest: 123456789 ns gives 1234567 ticks, adding 0.1234567 s.
  auto ticks = static_cast<std::int64_t>(time.tv_nsec) / 100;  // 100 ns steps
  return static_cast<double>(time.tv_sec) + static_cast<double>(ticks * 100) / 1e9;
}

double now_unix_seconds() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return unix_seconds(now);
}

}  // namespace velkaro::fsx

/*
 * Hands out the process-wide clock, either the system's or a replacement, with a mutex guarding
 * the switch.
 */
#include "platform/local_clock.h"

#include <mutex>

namespace velkaro {
namespace {

std::mutex clock_mutex;
std::shared_ptr<const LocalClock> replaced_clock;

}  // namespace

std::tm SystemLocalClock::now() const {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

LocalInstant SystemLocalClock::now_precise() const {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  LocalInstant out;
  // Both parts come from one reading, so the fraction belongs to this second.
  localtime_r(&ts.tv_sec, &out.time);
  out.nanoseconds = static_cast<std::uint32_t>(ts.tv_nsec);
  return out;
}

std::shared_ptr<const LocalClock> local_clock() {
  static const auto real = std::make_shared<const SystemLocalClock>();
  std::lock_guard lock(clock_mutex);
  // The caller gets shared ownership, so a clock replaced meanwhile stays alive while in use.
  return replaced_clock ? replaced_clock : real;
}

void set_local_clock(std::shared_ptr<const LocalClock> clock) {
  std::lock_guard lock(clock_mutex);
  replaced_clock = std::move(clock);
}

}  // namespace velkaro

// The local date and time, through a source that tests can set.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

namespace velkaro {

// A local time broken down with the nanoseconds of its second.
struct LocalInstant {
  std::tm time{};
  std::uint32_t nanoseconds = 0;
};

class LocalClock {
 public:
  virtual ~LocalClock() = default;
  // The current local time broken down, with its UTC offset in tm_gmtoff.
  virtual std::tm now() const = 0;
  // The same with the fraction of the second; clocks that have none give 0.
  virtual LocalInstant now_precise() const { return {now(), 0}; }
};

class SystemLocalClock : public LocalClock {
 public:
  std::tm now() const override;
  LocalInstant now_precise() const override;
};

// The clock the manager reads: the system's unless replaced.
std::shared_ptr<const LocalClock> local_clock();
// Replaces the clock (null restores the system's); for tests.
void set_local_clock(std::shared_ptr<const LocalClock> clock);

}  // namespace velkaro

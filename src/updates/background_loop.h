// The background update check: at start, whenever the chosen interval has passed, and
// early when a client's game changed version or a deferred update can run now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "clients/process_list.h"
#include "game_patch/patch_report.h"

namespace velkaro {

struct Manager;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyClock : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Waiting, offline, failed, deferred, migration_ready, update_ready, unsupported: a moved
// client with such a last status waits for the interval.
bool is_quiet_kind(PatchKind kind);

// The first discovered client that calls for a check before the interval: moved with no
// last status or a last status that is not quiet, or deferred while its game no longer
// runs. Clients the check itself skips (unsupported, no manifest) never call for one.
bool early_check_due(const Manager& manager, const ProcessSource& processes);

class BackgroundCheckLoop {
 public:
  // How long the thread sleeps between two passes.
  static constexpr std::chrono::seconds kPassInterval{60};

  // `full_check` is the check-and-publish step.
  BackgroundCheckLoop(Manager& manager, std::function<void()> full_check, const MonotonicClock& clock);
  ~BackgroundCheckLoop();
  BackgroundCheckLoop(const BackgroundCheckLoop&) = delete;
  BackgroundCheckLoop& operator=(const BackgroundCheckLoop&) = delete;

  // One pass: a full check when none ran yet, when the interval has passed since the
  // last one, or when a client calls for an early one. True when it ran.
  bool run_pass();

  // Runs passes on a thread of its own, one every pass interval; the thread sleeps in
  // between and wakes only for the next pass or for stop.
  void start(std::chrono::milliseconds pass_interval = kPassInterval);
  // Wakes the thread and joins it (a check under way finishes first).
  void stop();
  // CPU time the loop's thread has used; zero when it is not running.
  std::chrono::nanoseconds thread_cpu_time() const;

 private:
  void thread_main(std::chrono::milliseconds pass_interval);

  Manager& manager_;
  std::function<void()> full_check_;
  const MonotonicClock& clock_;
  std::optional<std::chrono::steady_clock::time_point> last_full_check_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velkaro

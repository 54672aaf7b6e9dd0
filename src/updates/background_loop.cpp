/*
 * Runs the full update check from a background thread. Each pass checks when the interval has run
 * out or when early_check_due finds a client that should not wait, and the thread sleeps between
 * passes. stop() sets stopping_ under mutex_, wakes the thread and joins it; the destructor does
 * the same through stop().
 */
#include "updates/background_loop.h"

#include <pthread.h>
#include <time.h>

#include "clients/client_state.h"
#include "clients/discovery.h"
#include "clients/game_version.h"
#include "clients/path_key.h"
#include "clients/running_game.h"
#include "deploy/manifest.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "updates/update_check.h"

namespace velkaro {

// For a client whose game version moved, these kinds hold back the early check. Without them a
// status such as Failed would start a full check on every pass instead of waiting for the
// interval.
bool is_quiet_kind(PatchKind kind) {
  switch (kind) {
    case PatchKind::Waiting:
    case PatchKind::Offline:
    case PatchKind::Failed:
    case PatchKind::Deferred:
    case PatchKind::MigrationReady:
    case PatchKind::UpdateReady:
    case PatchKind::Unsupported:
      return true;
    default:
      return false;
  }
}

namespace {

// The current report wins over the per-client map. The two mutexes are taken one after the other,
// never together, and the status is returned by value, so it stays valid once the lock is gone.
std::optional<PatchStatus> last_status(const Manager& manager, const GameClient& client) {
  {
    std::lock_guard lock(manager.report.mutex);
    const PatchReport& report = manager.report.value;
    if (report.client_path && same_path(*report.client_path, client.path)) return report.status;
  }
  std::lock_guard lock(manager.client_statuses.mutex);
  auto it = manager.client_statuses.value.find(path_key(client.path));
  if (it == manager.client_statuses.value.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool early_check_due(const Manager& manager, const ProcessSource& processes) {
  for (const GameClient& client : discover_clients(manager)) {
    if (client.problem) continue;
    auto manifest = installed_manifest(manager, client);
    // A manifest that cannot be read is treated like none: the client is skipped.
    if (!manifest || !*manifest) continue;
    auto recorded = parse_game_version((*manifest)->version);
    // A recorded version that does not parse counts as not moved.
    bool moved = recorded && *recorded != client.version;
    auto last = last_status(manager, client);
    if (moved && (!last || !is_quiet_kind(last->kind))) return true;
    if (last && last->kind == PatchKind::Deferred) {
      // A process list that cannot be taken leaves the deferral to the next full check.
      auto running = is_game_running_in(client.path, processes);
      if (running && !*running) return true;
    }
  }
  return false;
}

BackgroundCheckLoop::BackgroundCheckLoop(Manager& manager, std::function<void()> full_check,
                                         const MonotonicClock& clock)
    : manager_(manager), full_check_(std::move(full_check)), clock_(clock) {}

BackgroundCheckLoop::~BackgroundCheckLoop() { stop(); }

bool BackgroundCheckLoop::run_pass() {
  auto interval = std::chrono::minutes(current_settings(manager_).check_interval_minutes);
  // The first pass is always due. Settings are read on every pass, so a new interval applies from
  // the next one.
  bool due = !last_full_check_ || clock_.now() - *last_full_check_ >= interval;
  if (!due) due = early_check_due(manager_, *process_source());
  if (!due) return false;
  full_check_();
  // After the publish: an early check restarts the interval as well.
  last_full_check_ = clock_.now();
  return true;
}

void BackgroundCheckLoop::start(std::chrono::milliseconds pass_interval) {
  std::lock_guard lock(mutex_);
  // A second start while the thread is held does nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, pass_interval] { thread_main(pass_interval); });
}

void BackgroundCheckLoop::thread_main(std::chrono::milliseconds pass_interval) {
  pthread_setname_np(pthread_self(), "update-check");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Released during the pass, or stop() could not set its flag until a long check had ended.
    lock.unlock();
    run_pass();
    lock.lock();
    // The predicate is tested before sleeping, so a stop requested during the pass ends the loop
    // without a wait.
    wake_.wait_for(lock, pass_interval, [this] { return stopping_; });
  }
}

void BackgroundCheckLoop::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The handle is taken out under the lock but joined outside it: thread_main needs mutex_ to
    // finish, so joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

// Zero when no thread is held or its clock cannot be read.
std::chrono::nanoseconds BackgroundCheckLoop::thread_cpu_time() const {
  auto& thread = const_cast<std::thread&>(thread_);
  if (!thread.joinable()) return std::chrono::nanoseconds(0);
  clockid_t id{};
  if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return std::chrono::nanoseconds(0);
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace velkaro

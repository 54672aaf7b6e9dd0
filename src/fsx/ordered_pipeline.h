// Work on numbered items spread over a few helper threads while the caller takes the
// results in item order, so that what it sees, and when it stops, is what a plain loop
// gives. The copies of many files, the staging's digests and its read-backs run on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "error/app_error.h"

namespace velkaro::fsx {

// Helpers take the released items in item order, one at a time; wait(i) gives item i's
// outcome and does the work on the caller's thread when no helper has started it, so the
// pipeline works the same with fewer helpers or none. Each item's work runs once. After a
// failure no helper starts another item.
class OrderedPipeline {
 public:
  using Work = std::function<Status(std::size_t)>;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // How a caller waits for an item a helper is on: asleep, or, where an item takes only
  // a moment (a digest of bytes in memory), yielding first, since a wake-up can take far
  // longer than that on a busy machine.
  enum class Waiting { Sleep, YieldFirst };

  // Up to `helpers` threads (fewer where the system gives no more) for `count` items, of
  // which the first `released` may start at once.
  OrderedPipeline(std::size_t count, std::size_t helpers, Work work, std::size_t released = kAll,
                  Waiting waiting = Waiting::Sleep);
  ~OrderedPipeline();
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // The items below `released` may start; whatever they need must be in place before.
  void release(std::size_t released);
  Status wait(std::size_t item);
  // Runs the item on the caller's thread when no helper has started it; never waits.
  void run_unless_started(std::size_t item) { run_if_free(item); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Item i ran and succeeded; does not wait.
  bool succeeded(std::size_t item) const;
  // No helper starts another item; returns once the helpers are gone.
  void stop();

 private:
  bool run_if_free(std::size_t item);
  void help();
  void wake_helpers();

  const std::size_t count_;
  const Work work_;
  const Waiting waiting_;
  // Per item: free, running, done, failed; an item's error is written before its state.
  std::unique_ptr<std::atomic<int>[]> states_;
  std::vector<std::optional<AppError>> errors_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> released_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  // Changed by every release and by stop(): what idle helpers wait on.
  std::atomic<unsigned> signal_{0};
  std::vector<std::thread> helpers_;
};

// work(i) for every item on the pipeline's helpers, ahead of finish(i), which runs on the
// caller's thread in item order. The first failure of either ends it: no later item is
// finished, and discard(i) is called for each later item whose work succeeded. With no
// helpers, or one item, it is a plain loop.
Status run_in_order(std::size_t count, std::size_t helpers, const OrderedPipeline::Work& work,
                    const std::function<Status(std::size_t)>& finish,
                    const std::function<void(std::size_t)>& discard);

}  // namespace velkaro::fsx

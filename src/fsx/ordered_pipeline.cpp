/*
 * Runs numbered items on helper threads and on the caller's, where a compare-exchange on an item's
 * state decides who runs it. Helpers draw indices from next_ while these are below released_, and
 * otherwise sleep until signal_ changes. wait either claims the item itself or blocks until its
 * state leaves kRunning, then reports its error. run_in_order puts a finishing step in item order
 * on top and stops the helpers before it discards leftovers.
 */
#include "fsx/ordered_pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace velkaro::fsx {
namespace {

constexpr int kFree = 0, kRunning = 1, kDone = 2, kFailed = 3;
constexpr int kYieldsBeforeSleep = 2000;

}  // namespace

OrderedPipeline::OrderedPipeline(std::size_t count, std::size_t helpers, Work work, std::size_t released,
                                 Waiting waiting)
    : count_(count),
      work_(std::move(work)),
      waiting_(waiting),
      states_(std::make_unique<std::atomic<int>[]>(count)),
      errors_(count),
      released_(released) {
  for (std::size_t i = 0; i < std::min(helpers, count); ++i) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers, same results
    }
  }
}

// Helpers use the members of this object, so they must be joined before those are destroyed.
OrderedPipeline::~OrderedPipeline() { stop(); }

void OrderedPipeline::wake_helpers() {
  // The value changes before the notify: a helper that read the old one and is about to sleep
  // finds it different and does not.
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_all();
}

void OrderedPipeline::release(std::size_t released) {
  std::size_t now = released_.load(std::memory_order_relaxed);
  // The count only grows. Load and store are separate steps, so calls to release must not overlap.
  if (released <= now) return;
  released_.store(released, std::memory_order_release);
  wake_helpers();
}

void OrderedPipeline::stop() {
  stop_.store(true, std::memory_order_release);
  wake_helpers();
  for (auto& helper : helpers_) helper.join();
  // Leaves nothing to join when the destructor calls stop() again.
  helpers_.clear();
}

bool OrderedPipeline::run_if_free(std::size_t item) {
  int expected = kFree;
  if (!states_[item].compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return false;
  Status outcome = work_(item);
  const bool ok = outcome.has_value();
  if (!ok) {
    errors_[item] = std::move(outcome.error());
    failed_.store(true, std::memory_order_release);
  }
  // Pairs with the acquire loads in wait, which can then read errors_[item] without a lock.
  states_[item].store(ok ? kDone : kFailed, std::memory_order_release);
  states_[item].notify_all();
  return true;
}

void OrderedPipeline::help() {
  for (;;) {
    // Read before the released count, so that a release after that read wakes the wait below.
    const unsigned seen = signal_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire) || failed()) return;
    // The caller may already have taken this item through wait; run_if_free then returns false and
    // the helper moves on.
    std::size_t item = next_.load(std::memory_order_relaxed);
    if (item >= count_) return;
    if (item >= released_.load(std::memory_order_acquire)) {
      signal_.wait(seen, std::memory_order_acquire);
      continue;
    }
    // An item taken is run whatever happens meanwhile: every item below next_ gets done.
    if (next_.compare_exchange_weak(item, item + 1, std::memory_order_relaxed)) run_if_free(item);
  }
}

Status OrderedPipeline::wait(std::size_t item) {
  // Neither released_ nor failed_ is looked at here, so whatever the item needs must be in place
  // before the call.
  if (!run_if_free(item)) {
    const int yields = waiting_ == Waiting::YieldFirst ? kYieldsBeforeSleep : 0;
    for (int spins = 0; spins < yields && states_[item].load(std::memory_order_acquire) == kRunning; ++spins) {
      std::this_thread::yield();
    }
    for (int s = states_[item].load(std::memory_order_acquire); s == kRunning;
         s = states_[item].load(std::memory_order_acquire)) {
      states_[item].wait(s, std::memory_order_acquire);
    }
  }
  // The error is copied out, so waiting for the same item again gives the same answer.
  if (errors_[item]) return std::unexpected(*errors_[item]);
  return {};
}

bool OrderedPipeline::succeeded(std::size_t item) const {
  return states_[item].load(std::memory_order_acquire) == kDone;
}

Status run_in_order(std::size_t count, std::size_t helpers, const OrderedPipeline::Work& work,
                    const std::function<Status(std::size_t)>& finish,
                    const std::function<void(std::size_t)>& discard) {
  OrderedPipeline pipeline(count, count > 1 ? helpers : 0, work);
  Status outcome;
  std::size_t finished = 0;
  for (; finished < count; ++finished) {
    outcome = pipeline.wait(finished);
    if (outcome) outcome = finish(finished);
    if (!outcome) break;
  }
  // Once the helpers are joined no state changes any more, so succeeded() below is final.
  pipeline.stop();
  // The item that ended the loop is not discarded, even when its work succeeded and finish failed.
  // After a full run finished equals count and nothing is visited.
  for (std::size_t i = finished + 1; i < count; ++i) {
    if (pipeline.succeeded(i)) discard(i);
  }
  return outcome;
}

}  // namespace velkaro::fsx

#include "fsx/deferred_close.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace velkaro::fsx {
namespace {

struct Closer {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<int> pending;
  std::uint64_t handed = 0;
  std::uint64_t closed = 0;
  bool started = false;
};

// Never destroyed: the helper may still be closing while the process exits.
Closer& closer() {
  static Closer* state = new Closer;
  return *state;
}

void close_pending(Closer& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.wake.wait(lock, [&] { return !state.pending.empty(); });
    int fd = state.pending.front();
    state.pending.pop_front();
    lock.unlock();
    ::close(fd);
    lock.lock();
    ++state.closed;
    state.done.notify_all();
  }
}

}  // namespace

void close_later(int fd) {
  if (fd < 0) return;
  Closer& state = closer();
  std::lock_guard lock(state.mutex);
  if (!state.started) {
    try {
      std::thread(close_pending, std::ref(state)).detach();
      state.started = true;
    } catch (...) {
      // No thread to be had: closed here, as it would have been without one.
      ::close(fd);
      return;
    }
  }
  state.pending.push_back(fd);
  ++state.handed;
  state.wake.notify_one();
}

void wait_for_closes() {
  Closer& state = closer();
  std::unique_lock lock(state.mutex);
  const std::uint64_t target = state.handed;
  state.done.wait(lock, [&] { return state.closed >= target; });
}

}  // namespace velkaro::fsx

/*
 * Gives each task its own thread and joins ended threads at a later spawn, in wait_idle or in the
 * destructor. mutex_ guards the thread list, the finished ids and the running count.
 */
#include "service/tasks.h"

#include <algorithm>

namespace velkaro {

TaskRunner::~TaskRunner() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without the lock, since a task that ends needs mutex_ to post its id.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TaskRunner::reap_finished_locked() {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  ++running_;
  // With mutex_ held here, a quick task cannot post its id before the list holds its thread.
  threads_.emplace_back([this, task = std::move(task)] {
    task();
    std::lock_guard inner(mutex_);
    finished_.push_back(std::this_thread::get_id());
    if (--running_ == 0) idle_.notify_all();
  });
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
  reap_finished_locked();
}

std::size_t TaskRunner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace velkaro

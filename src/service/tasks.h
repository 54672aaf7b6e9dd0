// The task runner: every command and background job runs on a thread of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velkaro {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Joins every task still running.
  ~TaskRunner();

  // Starts the task at once on a new thread; never waits for it.
  void spawn(std::function<void()> task);
  // Waits until no task runs (tasks started meanwhile are waited for too).
  void wait_idle();
  std::size_t running() const;

 private:
  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
  std::size_t running_ = 0;
};

}  // namespace velkaro

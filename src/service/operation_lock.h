// Locks that order operations. Semaphores, so a guard may be released on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <semaphore>
#include <utility>

namespace velkaro {

// Hands out a single permit as a movable guard: lock, try_lock and lock_for take the permit, and
// releasing or destroying the guard gives it back. The guard keeps a plain pointer to the lock, so
// the lock must outlive it.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        // The permit held so far goes back before the other guard's is taken over.
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool holds() const { return lock_ != nullptr; }
    void release() {
      if (lock_) lock_->semaphore_.release();
      // Cleared so that a second release, or the destructor after it, does not raise the count
      // above one.
      lock_ = nullptr;
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  Guard lock() {
    semaphore_.acquire();
    return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!semaphore_.try_acquire()) return std::nullopt;
    return Guard(this);
  }
  std::optional<Guard> lock_for(std::chrono::milliseconds timeout) {
    if (!semaphore_.try_acquire_for(timeout)) return std::nullopt;
    return Guard(this);
  }

 private:
  std::binary_semaphore semaphore_{1};
};

}  // namespace velkaro

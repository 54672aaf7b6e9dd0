// The work of a large staging that can leave the staging loop: the packages' digests,
// computed ahead of the writes, and the read-backs of the written files, checked behind
// them. Used by stage_packages only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deploy/staging.h"
#include "error/app_error.h"

namespace velkaro {

// Reads the staged file back (through its folder's handle, a regular file only, never
// through a link and without waiting) and checks it against the digest of the bytes it
// should hold, comparing block by block with the bytes in memory (equal content is what
// that digest check asks). Only a difference costs a full read and a digest, for the
// message.
Status read_back_staged(const StagedFile& file, std::string_view bytes, const std::string& digest);

// Whether a staging is large enough for helper threads.
bool staging_needs_helpers(const std::vector<StagedPackage>& items);

// The SHA-256 of every item's bytes, computed once. With helpers, worker threads hash
// ahead in item order while the staging writes; get(i) waits for a worker that is on
// item i, or hashes it itself when none has started, so the results and the order of
// the checks are those of a plain loop.
class PackageDigests {
 public:
  PackageDigests(const std::vector<StagedPackage>& items, bool helpers);
  ~PackageDigests();
  PackageDigests(const PackageDigests&) = delete;
  PackageDigests& operator=(const PackageDigests&) = delete;

  const std::string& get(std::size_t item);

 private:
  bool hash_if_free(std::size_t item);
  void work();

  const std::vector<StagedPackage>& items_;
  std::vector<std::string> digests_;
  // Per item: free, being hashed, hashed.
  std::unique_ptr<std::atomic<int>[]> states_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// The read-backs of the written files. With a helper, check() queues the read-back
// and the helper makes them in item order; settle() waits for every queued one and
// gives the first failure. The staging lets a write go ahead of pending read-backs only
// when it creates a new file exclusively (which the discard of a failed staging removes
// again) and settles before anything else touches the disk, so the disk ends as after
// a plain loop and the first failing item in item order decides the error. Without a
// helper check() reads back at once.
class ReadBackQueue {
 public:
  explicit ReadBackQueue(bool helper);
  ~ReadBackQueue();
  ReadBackQueue(const ReadBackQueue&) = delete;
  ReadBackQueue& operator=(const ReadBackQueue&) = delete;

  // The staged file, the bytes and the digest must stay where they are until settle().
  Status check(const StagedFile& staged, std::string_view bytes, const std::string& digest);
  // A queued read-back has failed: nothing after it needs writing.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  Status settle();

 private:
  struct Job {
    const StagedFile* staged;
    std::string_view bytes;
    const std::string* digest;
  };
  // Passes the files written since the last hand-over to the helper, a few at a time,
  // so that neither the lock nor the wake-up is paid per file.
  void hand_over();
  void run();

  // Written files not yet handed over; the staging loop's own.
  std::vector<Job> batch_;

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::vector<Job> queue_;
  bool busy_ = false;
  bool idle_ = false;
  std::optional<AppError> failure_;
  std::atomic<bool> failed_{false};
  bool stop_ = false;
  std::thread helper_;
};

}  // namespace velkaro

// The work of a large staging that can leave the staging loop: the packages' digests,
// computed ahead of the writes, and the read-backs of the written files, checked behind
// them. Used by stage_packages only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/staging.h"
#include "error/app_error.h"
#include "fsx/ordered_pipeline.h"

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

  const std::string& get(std::size_t item);

 private:
  const std::vector<StagedPackage>& items_;
  std::vector<std::string> digests_;
  // Last, so that its helpers are gone before what they write.
  fsx::OrderedPipeline hashes_;
};

// The read-backs of the written files, at most one for each of `capacity` items. With a
// helper, check() queues the read-back and the helper makes them in item order;
// wait_all() waits for every queued one and gives the first failure. The staging lets a
// write go ahead of pending read-backs only when it creates a new file exclusively
// (which the discard of a failed staging removes again) and waits for them all before
// anything else touches the disk, so the disk ends as after a plain loop and the first failing
// item in item order decides the error. Without a helper check() reads back at once.
class ReadBackQueue {
 public:
  ReadBackQueue(std::size_t capacity, bool helper);

  // The staged file, the bytes and the digest must stay where they are until wait_all().
  Status check(const StagedFile& staged, std::string_view bytes, const std::string& digest);
  // A queued read-back has failed: nothing after it needs writing.
  bool failed() const { return read_backs_.failed(); }
  Status wait_all();

 private:
  struct Job {
    const StagedFile* staged = nullptr;
    std::string_view bytes;
    const std::string* digest = nullptr;
  };

  const bool helper_;
  // Sized once: the helper reads the released jobs while later ones are written.
  std::vector<Job> jobs_;
  std::size_t queued_ = 0;
  // Jobs passed to the helper, a few at a time, so that its wake-up is not paid per file.
  std::size_t released_ = 0;
  fsx::OrderedPipeline read_backs_;
};

}  // namespace velkaro

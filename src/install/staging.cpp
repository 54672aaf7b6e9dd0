#include "install/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "fsx/fsx.h"
#include "install/folder_files.h"
#include "log/log.h"
#include "net/checksum.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

void warn(std::string_view message) { log_warn(log_target::kPatchStage, message); }

// Below this much work the staging hashes on its own thread.
constexpr std::size_t kParallelBytes = 4 * 1024 * 1024;
constexpr unsigned kMaxHashThreads = 4;

// SHA-256 as sha256_hex gives it, through OpenSSL's EVP digest, which uses the
// processor's SHA instructions: several times the speed of the portable code, and
// staging hashes every byte of a release.
std::string package_sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return sha256_hex(bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// The SHA-256 of every item's bytes, computed once. Worker threads hash ahead in item
// order while the staging writes; the staging takes each digest when it reaches the
// item, hashing it itself when no worker has started on it, so the results and the
// order of the checks are those of a plain loop.
class ItemDigests {
 public:
  ItemDigests(const std::vector<StagedPackage>& items, bool helpers)
      : items_(items), digests_(items.size()), states_(std::make_unique<std::atomic<int>[]>(items.size())) {
    if (!helpers) return;
    unsigned cores = std::thread::hardware_concurrency();
    unsigned workers = std::min<std::size_t>({cores > 1 ? cores - 1 : 0, kMaxHashThreads, items.size() - 1});
    for (unsigned i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, same results
      }
    }
  }
  ~ItemDigests() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& t : workers_) t.join();
  }
  ItemDigests(const ItemDigests&) = delete;
  ItemDigests& operator=(const ItemDigests&) = delete;

  const std::string& get(std::size_t i) {
    if (!claim_and_hash(i)) {
      for (int s = states_[i].load(std::memory_order_acquire); s != kDone; s = states_[i].load(std::memory_order_acquire)) {
        states_[i].wait(s, std::memory_order_acquire);
      }
    }
    return digests_[i];
  }

 private:
  static constexpr int kFree = 0, kBusy = 1, kDone = 2;

  bool claim_and_hash(std::size_t i) {
    int expected = kFree;
    if (!states_[i].compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) return false;
    digests_[i] = package_sha256_hex(items_[i].bytes);
    states_[i].store(kDone, std::memory_order_release);
    states_[i].notify_all();
    return true;
  }
  void work() {
    while (!stop_.load(std::memory_order_relaxed)) {
      std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= items_.size()) return;
      claim_and_hash(i);
    }
  }

  const std::vector<StagedPackage>& items_;
  std::vector<std::string> digests_;
  std::unique_ptr<std::atomic<int>[]> states_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

constexpr std::size_t kReadBlock = 1024 * 1024;
// How many written files may wait for their read-back at one time.
constexpr std::size_t kReadBackWindow = 256;

// Reads the staged file back and compares it with the bytes, block by block, without
// keeping a second copy: equal content is what the digest check of the read-back asks.
// Only a difference costs a full read and a digest, for the message.
Status read_back(const fs::path& path, std::string_view bytes, const std::string& digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  thread_local std::vector<char> block;
  std::size_t want = std::min(bytes.size() + 1, kReadBlock);
  if (block.size() < want) block.resize(want);
  bool same = true;
  std::size_t at = 0;
  for (;;) {
    std::size_t ask = std::min(bytes.size() - std::min(at, bytes.size()) + 1, kReadBlock);
    ssize_t n = ::read(fd, block.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(io_error_at(e, path));
    }
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (at + size > bytes.size() || std::memcmp(block.data(), bytes.data() + at, size) != 0) {
      same = false;
      break;
    }
    at += size;
  }
  ::close(fd);
  if (same && at == bytes.size()) return {};
  auto back = fsx::read_file_bytes(path);
  if (!back) return std::unexpected(back.error());
  return verify_sha256(*back, digest);
}

// The read-backs of a large staging, made in item order on a helper thread while the
// next files are written. A write that goes ahead of a pending read-back only creates a
// new file exclusively, which the discard of a failed staging removes again; anything
// more (a new folder, the removal of a leftover) first waits for every pending verdict
// (`settle`), so the disk ends as after a plain loop and the first failing item, in
// item order, decides the error.
class ReadBacks {
 public:
  explicit ReadBacks(bool helper) {
    if (!helper) return;
    try {
      helper_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without the helper every read-back is made at once.
    }
  }
  ~ReadBacks() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    if (helper_.joinable()) helper_.join();
  }
  ReadBacks(const ReadBacks&) = delete;
  ReadBacks& operator=(const ReadBacks&) = delete;

  // Reads back now, or queues the read-back; a queued one's verdict comes from settle().
  Status check(const fs::path& path, std::string_view bytes, const std::string& digest) {
    if (!helper_.joinable()) return read_back(path, bytes, digest);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return queue_.size() + busy_ < kReadBackWindow || failure_; });
    if (!failure_) {
      queue_.push_back({path, bytes, &digest});
      work_.notify_one();
    }
    return {};
  }
  // A queued read-back has failed: nothing after it needs writing.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Waits for every queued read-back; the first failure, in item order.
  Status settle() {
    if (!helper_.joinable()) return {};
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  struct Job {
    fs::path path;
    std::string_view bytes;
    const std::string* digest;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      bool skip = failure_.has_value();  // its staging ends at the earlier failure
      lock.unlock();
      Status verdict = skip ? Status{} : read_back(job.path, job.bytes, *job.digest);
      lock.lock();
      --busy_;
      if (!verdict && !failure_) {
        failure_ = verdict.error();
        failed_.store(true, std::memory_order_release);
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job> queue_;
  std::size_t busy_ = 0;
  std::optional<AppError> failure_;
  std::atomic<bool> failed_{false};
  bool stop_ = false;
  std::thread helper_;
};

bool worth_helpers(const std::vector<StagedPackage>& items) {
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += item.bytes.size();
  return bytes >= kParallelBytes && items.size() >= 2;
}

struct StagingRun {
  explicit StagingRun(const std::vector<StagedPackage>& items)
      : digests(items, worth_helpers(items)), read_backs(worth_helpers(items)) {}
  ItemDigests digests;
  ReadBacks read_backs;
  // Destination folders made so far.
  PathSet folders;
};

// Writes all bytes to the new file and closes it; a late write error reported by close
// counts as a failed write.
Status write_all(int fd, const fs::path& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      if (n == 0) {
        return std::unexpected(AppError::io_kind(IoKind::Other, fmt::format("write accepted no bytes at path {}", display_path(path))));
      }
      return std::unexpected(io_error_at(e, path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error_at(errno, path));
  return {};
}

Status stage_one(const StagedPackage& item, std::size_t index, StagingRun& run, StagedFile& out) {
  auto name = fsx::check_file_name(item.file_name);
  if (!name) return std::unexpected(name.error());
  out.target = item.destination / item.file_name;
  out.staged = fsx::append_to_file_name(out.target, ".part");
  const std::string& digest = run.digests.get(index);
  // The usual digest text is the lowercase one; any other form gets the full rules.
  if (digest != item.sha256) {
    if (auto ok = verify_sha256(item.bytes, item.sha256); !ok) return ok;
  }

  if (!run.folders.contains(item.destination)) {
    if (auto settled = run.read_backs.settle(); !settled) return settled;
    std::error_code ec;
    fs::create_directories(item.destination, ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), item.destination));
    run.folders.insert(item.destination);
  }

  // Created exclusively, never through a link; a leftover of an interrupted run,
  // whatever it is, is removed first.
  if (auto removable = fsx::check_removable_path(out.staged); !removable) return removable;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(out.staged.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    if (auto settled = run.read_backs.settle(); !settled) return settled;
    if (auto removed = fsx::remove_path(out.staged); !removed) return removed;
    fd = ::open(out.staged.c_str(), kFlags, 0644);
  }
  if (fd < 0) return std::unexpected(io_error_at(errno, out.staged));
  Status checked = write_all(fd, out.staged, item.bytes);
  if (checked) checked = run.read_backs.check(out.staged, item.bytes, digest);
  if (!checked) ::unlink(out.staged.c_str());
  return checked;
}

bool is_existing_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path split at its last "/" without copies: the folder's text ("/" for the root,
// "." for none) and the name.
struct PathParts {
  std::string_view folder;
  std::string_view name;
};
PathParts split_path(const fs::path& path) {
  std::string_view text = path.native();
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {".", text};
  return {slash == 0 ? std::string_view("/") : text.substr(0, slash), text.substr(slash + 1)};
}

// Whether the staged targets exist, from one listing per destination folder instead of
// a stat per target: on a fresh client none of them does. The listings follow the
// retirements that the commit makes after reading them. A folder is known by its
// device and inode, so two spellings of one folder share a listing.
class TargetFolders {
 public:
  // As stat would say: an existing regular file, links followed.
  bool is_regular_file(const fs::path& target) {
    auto [folder, name] = split_path(target);
    Listing* listing = name.empty() ? nullptr : listing_of(folder, true);
    if (listing == nullptr) return is_existing_regular_file(target);
    auto it = listing->types.find(name);
    if (it == listing->types.end()) return false;
    if (it->second == DT_REG) return true;
    if (it->second == DT_LNK || it->second == DT_UNKNOWN) return is_existing_regular_file(target);
    return false;
  }

  // The commit renamed a regular file (or a link to one) to another name in its folder.
  void renamed(const fs::path& from, const fs::path& to) {
    if (by_folder_.empty()) return;
    auto [folder, from_name] = split_path(from);
    Listing* listing = listing_of(folder, false);
    if (listing == nullptr) return;
    unsigned char type = DT_UNKNOWN;
    if (auto it = listing->types.find(from_name); it != listing->types.end()) {
      type = it->second;
      listing->types.erase(it);
    }
    listing->types.insert_or_assign(std::string(split_path(to).name), type);
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  struct Listing {
    TextMap<unsigned char> types;
  };
  struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
  };
  struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 1000003u ^ static_cast<std::uint64_t>(id.device));
    }
  };

  // None when the folder cannot be examined or read: the caller stats instead. Without
  // `read`, only a listing read before is given.
  Listing* listing_of(std::string_view folder, bool read) {
    if (auto known = by_text_.find(folder); known != by_text_.end()) return known->second;
    const std::string text(folder);
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return by_text_.emplace(text, nullptr).first->second;
    FolderId id{st.st_dev, st.st_ino};
    if (auto it = by_folder_.find(id); it != by_folder_.end()) return by_text_.emplace(text, it->second.get()).first->second;
    if (!read) return nullptr;
    Listing* listing = nullptr;
    if (DIR* dir = ::opendir(text.c_str()); dir != nullptr) {
      auto fresh = std::make_unique<Listing>();
      errno = 0;
      while (const dirent* entry = ::readdir(dir)) fresh->types.emplace(entry->d_name, entry->d_type);
      bool failed = errno != 0;
      ::closedir(dir);
      if (!failed) listing = by_folder_.emplace(id, std::move(fresh)).first->second.get();
    }
    return by_text_.emplace(text, listing).first->second;
  }

  // Each spelling of a folder once: its listing, or none when it has none.
  TextMap<Listing*> by_text_;
  std::unordered_map<FolderId, std::unique_ptr<Listing>, FolderIdHash> by_folder_;
};

// Paths compared as path == does, without copies of them.
struct PathRefHash {
  std::size_t operator()(const fs::path* path) const noexcept { return fs::hash_value(*path); }
};
struct PathRefEqual {
  bool operator()(const fs::path* a, const fs::path* b) const noexcept { return *a == *b; }
};

}  // namespace

Status move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the flag: check, then rename.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(io_error_at(EEXIST, to));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    e = errno;
  }
  return std::unexpected(io_error_at(e, e == EEXIST || e == EISDIR || e == ENOTEMPTY ? to : from));
}

Result<std::vector<StagedFile>> stage_packages(const std::vector<StagedPackage>& items) {
  std::vector<StagedFile> staged;
  staged.reserve(items.size());
  StagingRun run(items);
  auto fail = [&](AppError error) -> Result<std::vector<StagedFile>> {
    // A pending read-back of an earlier item comes first.
    Status earlier = run.read_backs.settle();
    discard_staged(staged);
    return std::unexpected(earlier ? std::move(error) : earlier.error());
  };
  for (std::size_t i = 0; i < items.size() && !run.read_backs.failed(); ++i) {
    StagedFile file;
    if (auto ok = stage_one(items[i], i, run, file); !ok) return fail(ok.error());
    staged.push_back(std::move(file));
  }
  if (auto settled = run.read_backs.settle(); !settled) return fail(settled.error());
  return staged;
}

void discard_staged(const std::vector<StagedFile>& files) {
  for (const auto& file : files) {
    struct stat st {};
    if (::lstat(file.staged.c_str(), &st) != 0) continue;
    if (::unlink(file.staged.c_str()) != 0 && errno != ENOENT) {
      warn(fmt::format("discard {}: {}", display_path(file.staged), io_error_at(errno, file.staged).text()));
    }
  }
}

Result<std::vector<fs::path>> commit_staged(const std::vector<StagedFile>& staged, const std::vector<fs::path>& retire,
                                            const MoveFile& move) {
  // The retire paths in their order, then the targets not equal to a path listed before.
  struct Candidate {
    const fs::path* path;
    bool target;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(retire.size() + staged.size());
  std::unordered_set<const fs::path*, PathRefHash, PathRefEqual> listed;
  listed.reserve(retire.size() + staged.size());
  for (const auto& path : retire) {
    listed.insert(&path);
    candidates.push_back({&path, false});
  }
  for (const auto& file : staged) {
    if (listed.insert(&file.target).second) candidates.push_back({&file.target, true});
  }

  RollbackJournal journal;
  auto undo = [&](AppError cause) -> AppError {
    bool clean = true;
    for (auto it = journal.placed.rbegin(); it != journal.placed.rend(); ++it) {
      if (::unlink(it->c_str()) != 0 && errno != ENOENT) {
        clean = false;
        warn(fmt::format("rollback: remove {}: {}", display_path(*it), io_error_at(errno, *it).text()));
      }
    }
    for (auto it = journal.retired.rbegin(); it != journal.retired.rend(); ++it) {
      if (auto back = move(it->second, it->first); !back) {
        clean = false;
        warn(fmt::format("rollback: restore {}: {}", display_path(it->first), back.error().text()));
      }
    }
    discard_staged(staged);
    if (clean) return cause;
    return new_coded_error(ErrorCode::RollbackFailed, cause.text());
  };

  TargetFolders folders;
  for (const auto& [candidate, target] : candidates) {
    bool present = target ? folders.is_regular_file(*candidate) : is_existing_regular_file(*candidate);
    if (!present) continue;
    fs::path old = fsx::append_to_file_name(*candidate, ".vrk-old");
    if (auto removed = fsx::remove_path(old); !removed) return std::unexpected(undo(removed.error()));
    if (auto moved = move(*candidate, old); !moved) return std::unexpected(undo(moved.error()));
    folders.renamed(*candidate, old);
    journal.retired.emplace_back(*candidate, std::move(old));
  }
  journal.placed.reserve(staged.size());
  for (const auto& file : staged) {
    if (auto moved = move(file.staged, file.target); !moved) return std::unexpected(undo(moved.error()));
    journal.placed.push_back(file.target);
  }
  for (const auto& [path, old] : journal.retired) {
    if (auto removed = fsx::remove_path(old); !removed) {
      warn(fmt::format("remove the retired {}: {}", display_path(old), removed.error().text()));
    }
  }
  return std::move(journal.placed);
}

}  // namespace velkaro

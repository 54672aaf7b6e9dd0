#include "install/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "log/log.h"
#include "net/checksum.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

void warn(std::string_view message) { log_warn(log_target::kPatchStage, message); }

Status write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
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

Status stage_one(const StagedPackage& item, StagedFile& out) {
  auto name = fsx::check_file_name(item.file_name);
  if (!name) return std::unexpected(name.error());
  out.target = item.destination / item.file_name;
  out.staged = fsx::append_to_file_name(out.target, ".part");
  if (auto ok = verify_sha256(item.bytes, item.sha256); !ok) return ok;

  std::error_code ec;
  fs::create_directories(item.destination, ec);
  if (ec) return std::unexpected(io_error_at(ec.value(), item.destination));

  // A leftover of an interrupted run, whatever it is, goes first.
  if (auto removed = fsx::remove_path(out.staged); !removed) return removed;
  if (auto written = write_new_file(out.staged, item.bytes); !written) {
    ::unlink(out.staged.c_str());
    return written;
  }
  // Read back no more than was written: a longer file is not the one just made.
  auto back = fsx::read_file_bytes(out.staged, item.bytes.size());
  Status checked = back ? verify_sha256(*back, sha256_hex(item.bytes)) : Status(std::unexpected(back.error()));
  if (!checked) {
    ::unlink(out.staged.c_str());
    return checked;
  }
  return {};
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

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
  for (const auto& item : items) {
    StagedFile file;
    if (auto ok = stage_one(item, file); !ok) {
      discard_staged(staged);
      return std::unexpected(ok.error());
    }
    staged.push_back(std::move(file));
  }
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
  std::vector<fs::path> candidates = retire;
  for (const auto& file : staged) {
    if (std::find(candidates.begin(), candidates.end(), file.target) == candidates.end()) {
      candidates.push_back(file.target);
    }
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

  for (const auto& candidate : candidates) {
    if (!is_existing_regular_file(candidate)) continue;
    fs::path old = fsx::append_to_file_name(candidate, ".vrk-old");
    if (auto removed = fsx::remove_path(old); !removed) return std::unexpected(undo(removed.error()));
    if (auto moved = move(candidate, old); !moved) return std::unexpected(undo(moved.error()));
    journal.retired.emplace_back(candidate, old);
  }
  for (const auto& file : staged) {
    if (auto moved = move(file.staged, file.target); !moved) return std::unexpected(undo(moved.error()));
    journal.placed.push_back(file.target);
  }
  for (const auto& [path, old] : journal.retired) {
    if (auto removed = fsx::remove_path(old); !removed) {
      warn(fmt::format("remove the retired {}: {}", display_path(old), removed.error().text()));
    }
  }
  return journal.placed;
}

}  // namespace velkaro

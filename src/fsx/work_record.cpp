#include "fsx/work_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "fsx/capped_read.h"
#include "fsx/file_copy.h"
#include "fsx/file_hash.h"
#include "fsx/fsx_internal.h"
#include "log/log.h"

namespace velkaro::fsx {

namespace {

using detail::is_plain_name;

constexpr std::string_view kHeader = "velkaro-work 1\n";
// A restore of a large client records a line per file it brings back.
constexpr std::uint64_t kWorkRecordReadLimit = 256ull * 1024 * 1024;

// Every byte outside printable ASCII, the space and "%" as "%XX"; an empty text as "-",
// so that each field is one word of one line.
std::string escape(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || (c == '-' && text.size() == 1)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view word) {
  if (word == "-") return std::string();
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c != '%') {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
      out += c;
      continue;
    }
    if (i + 2 >= word.size()) return std::nullopt;
    int hi = hex_value(word[i + 1]);
    int lo = hex_value(word[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

enum class Op { Make, Stage, Aside, Exchange, Swap, Move, Remove, NotMade };

struct Step {
  Op op = Op::Make;
  fs::path folder;
  fs::path within;
  std::string name;
  std::string other;
  ino_t ino = 0;
  // Move only: the folder the file goes to (`other`) lies inside this one.
  fs::path other_within;
};

AppError damaged(const fs::path& record, std::string_view what) {
  return AppError::io_kind(IoKind::InvalidData,
                           fmt::format("the work record {} is damaged: {}", display_path(record), what));
}

Result<std::vector<Step>> parse(const fs::path& record, std::string_view text) {
  // Killed before its first line was whole: nothing was begun.
  if (text.size() < kHeader.size() && kHeader.starts_with(text)) return std::vector<Step>();
  if (!text.starts_with(kHeader)) return std::unexpected(damaged(record, "no header"));
  std::vector<Step> steps;
  std::size_t at = kHeader.size();
  // The folders of the "m" lines that follow a "moves" line.
  std::optional<Step> moves;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Cut short by a failed write: its step was never made.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string_view> words;
    for (std::size_t from = 0; from <= line.size();) {
      std::size_t space = line.find(' ', from);
      if (space == std::string_view::npos) space = line.size();
      words.push_back(line.substr(from, space - from));
      from = space + 1;
    }
    Step step;
    if (words.size() == 2 && words[0] == "m") {
      auto name = unescape(words[1]);
      if (!moves || !name || !is_plain_name(*name)) return std::unexpected(damaged(record, "a move"));
      step = *moves;
      step.name = std::move(*name);
      steps.push_back(std::move(step));
      continue;
    }
    if (words.size() == 5 && words[0] == "moves") {
      std::optional<std::string> fields[4];
      for (int f = 0; f < 4; ++f) fields[f] = unescape(words[1 + f]);
      if (!fields[0] || !fields[1] || !fields[2] || !fields[3]) return std::unexpected(damaged(record, "a move"));
      step.op = Op::Move;
      step.folder = *fields[0];
      step.within = *fields[1];
      step.other = *fields[2];
      step.other_within = *fields[3];
      if (!step.folder.is_absolute() || !step.within.is_absolute() || !fs::path(step.other).is_absolute() ||
          !step.other_within.is_absolute()) {
        return std::unexpected(damaged(record, "a move"));
      }
      moves = std::move(step);
      continue;
    }
    if (words.size() != 6) {
      return std::unexpected(damaged(record, "a line"));
    }
    if (words[0] == "make") {
      step.op = Op::Make;
    } else if (words[0] == "stage") {
      step.op = Op::Stage;
    } else if (words[0] == "aside") {
      step.op = Op::Aside;
    } else if (words[0] == "swap") {
      step.op = Op::Swap;
    } else if (words[0] == "exchange") {
      step.op = Op::Exchange;
    } else if (words[0] == "remove") {
      step.op = Op::Remove;
    } else if (words[0] == "not-made") {
      step.op = Op::NotMade;
    } else {
      return std::unexpected(damaged(record, "an unknown step"));
    }
    auto folder = unescape(words[1]);
    auto within = unescape(words[2]);
    auto name = unescape(words[3]);
    auto other = unescape(words[4]);
    if (!folder || !within || !name || !other) return std::unexpected(damaged(record, "a field"));
    step.folder = *folder;
    step.within = *within;
    step.name = std::move(*name);
    step.other = std::move(*other);
    bool names_ok = step.folder.is_absolute() && step.within.is_absolute() && is_plain_name(step.name) &&
                    ((step.op != Op::Aside && step.op != Op::Swap && step.op != Op::Exchange) || is_plain_name(step.other));
    if (!names_ok) return std::unexpected(damaged(record, "a step's names"));
    char* stop = nullptr;
    std::string ino(words[5]);
    step.ino = static_cast<ino_t>(std::strtoull(ino.c_str(), &stop, 10));
    if (ino.empty() || *stop != '\0') return std::unexpected(damaged(record, "an inode"));
    steps.push_back(std::move(step));
  }
  return steps;
}

bool is_missing(int e) { return e == ENOENT || e == ENOTDIR; }

// The step's folder where it still lies inside its root; none when it is gone (nothing
// of the step is left there to settle).
Result<std::optional<PinnedFolder>> open_step_folder(const Step& step) {
  auto opened = PinnedFolder::open(step.folder, step.within);
  if (opened) return std::optional<PinnedFolder>(std::move(*opened));
  if (is_missing(opened.error().sys_errno())) return std::optional<PinnedFolder>();
  // Elsewhere now (a link swapped in): kept for a later settling, never followed.
  return std::unexpected(opened.error());
}

struct Stat {
  bool exists = false;
  bool folder = false;
  ino_t ino = 0;
  dev_t dev = 0;
};

Result<Stat> stat_at(const PinnedFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_missing(errno)) return Stat{};
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  return Stat{true, S_ISDIR(st.st_mode), st.st_ino, st.st_dev};
}

// What tells an entry from one that took its name later (an inode number is soon given
// again): its inode, when it was made, and for a file when it was last written. None for
// a missing entry.
struct Identity {
  ino_t ino = 0;
  std::string stamp;
};

Result<std::optional<Identity>> identity_at(const PinnedFolder& folder, const std::string& name) {
  struct statx stx {};
  if (::statx(folder.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME, &stx) != 0) {
    if (is_missing(errno)) return std::optional<Identity>();
    return std::unexpected(io_error_at(errno, folder.path() / name));
  }
  std::string stamp;
  if ((stx.stx_mask & STATX_BTIME) != 0) stamp += fmt::format("b{}.{}", stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  // A folder's own time moves as its entries go; a file's only when it is written.
  if (!S_ISDIR(stx.stx_mode) && (stx.stx_mask & STATX_MTIME) != 0) {
    stamp += fmt::format("m{}.{}", stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  }
  return std::optional<Identity>(Identity{static_cast<ino_t>(stx.stx_ino), std::move(stamp)});
}

// What was set aside back under its name, over what the change put there.
Status put_back(const PinnedFolder& at, const Step& step) {
  auto aside = stat_at(at, step.other);
  if (!aside) return std::unexpected(aside.error());
  // Never set aside, or put back already.
  if (!aside->exists) return {};
  auto current = stat_at(at, step.name);
  if (!current) return std::unexpected(current.error());
  const int fd = at.fd();
  const char* name = step.name.c_str();
  const char* other = step.other.c_str();
  if (!current->exists) {
    if (::renameat2(fd, other, fd, name, RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(io_error_at(errno, at.path() / step.name));
  }
  // A second name of the same file: the name was never replaced.
  if (current->ino == aside->ino) return at.remove(step.other);
  if (current->folder || aside->folder) {
    if (::renameat2(fd, other, fd, name, RENAME_EXCHANGE) == 0) return at.remove(step.other);
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error_at(errno, at.path() / step.name));
    if (auto removed = at.remove(step.name); !removed) return removed;
    if (::renameat2(fd, other, fd, name, RENAME_NOREPLACE) == 0) return {};
    return std::unexpected(io_error_at(errno, at.path() / step.name));
  }
  if (::renameat(fd, other, fd, name) == 0) return {};
  return std::unexpected(io_error_at(errno, at.path() / step.name));
}

// The old content under the other name, once set aside or swapped out: only what the
// name held, never anything else under that name.
Status remove_aside(const PinnedFolder& at, const Step& step) { return at.remove(step.other); }

// Where an exchange of the name with a fresh copy stands: the copy not made (or gone),
// not swapped in yet, swapped in, or neither (both changed since: nothing is guessed).
enum class Exchanged { NoCopy, Before, After, Unknown };

Result<Exchanged> exchange_state(const PinnedFolder& at, const Step& step) {
  auto fresh = stat_at(at, step.other);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->exists) return Exchanged::NoCopy;
  auto current = stat_at(at, step.name);
  if (!current) return std::unexpected(current.error());
  // Without the name the copy never got there (two renames, killed between them).
  if (!current->exists || current->ino == step.ino) return Exchanged::Before;
  if (fresh->ino == step.ino) return Exchanged::After;
  return Exchanged::Unknown;
}

// An exchange that an undo takes back: the old content under its name again.
Status undo_exchange(const PinnedFolder& at, const Step& step) {
  auto state = exchange_state(at, step);
  if (!state) return std::unexpected(state.error());
  switch (*state) {
    case Exchanged::NoCopy:
      return {};
    case Exchanged::Before:
      return at.remove(step.other);
    case Exchanged::After:
      if (::renameat2(at.fd(), step.other.c_str(), at.fd(), step.name.c_str(), RENAME_EXCHANGE) != 0) {
        return std::unexpected(io_error_at(errno, at.path() / step.name));
      }
      return at.remove(step.other);
    case Exchanged::Unknown:
      break;
  }
  log_warn(log_target::kInstall, fmt::format("settling keeps {} beside {}", display_path(at.path() / step.other),
                                             display_path(at.path() / step.name)));
  return {};
}

// An exchange that stands once made (or the finish of either kind): what is under the
// fresh name goes, the new copy that never got in or the old content it swapped out.
Status drop_exchanged(const PinnedFolder& at, const Step& step) {
  auto state = exchange_state(at, step);
  if (!state) return std::unexpected(state.error());
  if (*state == Exchanged::Before || *state == Exchanged::After) return at.remove(step.other);
  if (*state == Exchanged::Unknown) {
    log_warn(log_target::kInstall, fmt::format("settling keeps {} beside {}", display_path(at.path() / step.other),
                                               display_path(at.path() / step.name)));
  }
  return {};
}

// The folder a move went to, where it still lies inside its root.
Result<std::optional<PinnedFolder>> open_move_target(const Step& step) {
  Step target = step;
  target.folder = step.other;
  target.within = step.other_within;
  return open_step_folder(target);
}

// A file that left its folder and stands in the other goes back (a checked copy across
// disks, then the arrival goes). Anything else is left as it is.
Status move_back(const PinnedFolder& from, const Step& step) {
  auto to = open_move_target(step);
  if (!to) return std::unexpected(to.error());
  if (!*to) return {};
  auto there = stat_at(**to, step.name);
  if (!there) return std::unexpected(there.error());
  auto here = stat_at(from, step.name);
  if (!here) return std::unexpected(here.error());
  if (!there->exists || there->folder) return {};
  if (here->exists) {
    // Both there, on two disks with one content: a copy that arrived while its source
    // stayed (killed before the source went, or while the undo copied it back). The
    // arrival goes, so the file stands in one folder only.
    if (here->folder || here->dev == there->dev ||
        !same_file_content(from.path() / step.name, (*to)->path() / step.name)) {
      return {};
    }
    return (*to)->remove(step.name);
  }
  if (::renameat2((*to)->fd(), step.name.c_str(), from.fd(), step.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EXDEV) return std::unexpected(io_error_at(errno, from.path() / step.name));
  if (auto copied = copy_files_verified_into(**to, {step.name}, from); !copied) return copied;
  return (*to)->remove(step.name);
}

// A copy across disks that arrived while its source stayed: the source goes.
Status drop_moved_source(const Step& step) {
  auto from = open_step_folder(step);
  if (!from) return std::unexpected(from.error());
  if (!*from) return {};
  auto to = open_move_target(step);
  if (!to) return std::unexpected(to.error());
  if (!*to) return {};
  auto there = stat_at(**to, step.name);
  if (!there) return std::unexpected(there.error());
  auto here = stat_at(**from, step.name);
  if (!here) return std::unexpected(here.error());
  if (!there->exists || there->folder || !here->exists || here->folder) return {};
  return (*from)->remove(step.name);
}

Status undo_step(const Step& step) {
  auto folder = open_step_folder(step);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return {};
  const PinnedFolder& at = **folder;
  switch (step.op) {
    case Op::Make:
    case Op::Stage:
      return at.remove(step.name);
    case Op::Aside:
      return put_back(at, step);
    case Op::Exchange:
      return undo_exchange(at, step);
    case Op::Swap:
      return drop_exchanged(at, step);
    case Op::Move:
      return move_back(at, step);
    case Op::Remove:
    case Op::NotMade:
      return {};
  }
  return {};
}

Status finish_step(const Step& step) {
  if (step.op == Op::Move) return drop_moved_source(step);
  if (step.op == Op::Remove) {
    auto folder = open_step_folder(step);
    // A folder that leads elsewhere now holds nothing of the change's to remove.
    if (!folder) return error_code(folder.error()) == ErrorCode::InvalidPath ? Status{} : Status(std::unexpected(folder.error()));
    if (!*folder) return {};
    if (step.ino != 0) {
      auto now = identity_at(**folder, step.name);
      if (!now) return std::unexpected(now.error());
      if (!*now || (*now)->ino != step.ino || (*now)->stamp != step.other) return {};
    }
    return (*folder)->remove(step.name);
  }
  if (step.op != Op::Stage && step.op != Op::Aside && step.op != Op::Swap && step.op != Op::Exchange) return {};
  auto folder = open_step_folder(step);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return {};
  const PinnedFolder& at = **folder;
  if (step.op == Op::Stage) return at.remove(step.name);
  if (step.op == Op::Aside) return remove_aside(at, step);
  return drop_exchanged(at, step);
}

}  // namespace

std::string free_name(const PinnedFolder& folder, const std::string& base, std::string_view suffix) {
  std::string candidate = base + std::string(suffix);
  for (int n = 1; folder.has_entry(candidate); ++n) candidate = fmt::format("{}{}-{}", base, suffix, n);
  return candidate;
}

WorkRecord::WorkRecord(fs::path state_dir, fs::path client_folder)
    : state_dir_(std::move(state_dir)), client_folder_(std::move(client_folder)) {}

WorkRecord::WorkRecord(WorkRecord&& other) noexcept
    : state_dir_(std::move(other.state_dir_)),
      client_folder_(std::move(other.client_folder_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_) {}

WorkRecord& WorkRecord::operator=(WorkRecord&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_dir_ = std::move(other.state_dir_);
    client_folder_ = std::move(other.client_folder_);
    fd_ = std::exchange(other.fd_, -1);
    committed_ = other.committed_;
  }
  return *this;
}

WorkRecord::~WorkRecord() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path WorkRecord::within(const fs::path& folder) const {
  fs::path rest = folder.lexically_normal().lexically_relative(state_dir_.lexically_normal());
  if (!rest.empty() && *rest.begin() != "..") return state_dir_;
  return client_folder_;
}

std::string WorkRecord::line(std::string_view op, const fs::path& folder, const std::string& name,
                             const std::string& other, ino_t ino) const {
  fs::path path = folder.is_absolute() ? folder : fs::absolute(folder);
  return fmt::format("{} {} {} {} {} {}\n", op, escape(path.native()), escape(within(path).native()), escape(name),
                     escape(other), static_cast<unsigned long long>(ino));
}

Status WorkRecord::append(std::string_view lines) {
  if (!records()) return {};
  const fs::path path = state_dir_ / kWorkRecordName;
  std::string text;
  if (committed_) return std::unexpected(io_error_at(EINVAL, path));
  if (fd_ < 0) {
    // A record left by a killed change is settled before the next change begins.
    if (auto settled = settle_work_record(state_dir_, client_folder_); !settled) return settled;
    std::error_code ec;
    fs::create_directories(state_dir_, ec);
    if (ec) return std::unexpected(io_error_at(ec.value(), state_dir_));
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return std::unexpected(io_error_at(errno, path));
    text = kHeader;
  }
  text += lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(io_error_at(n < 0 ? errno : ENOSPC, path));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WorkRecord::will_make(const PinnedFolder& folder, const std::string& name) {
  return append(line("make", folder.path(), name));
}

Status WorkRecord::will_make(const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty() || !records()) return {};
  std::string lines;
  for (const auto& name : names) lines += line("make", folder, name);
  return append(lines);
}

Status WorkRecord::will_stage(const PinnedFolder& folder, const std::vector<std::string>& names) {
  // A folder standing under a staging name now is someone's (a staged folder takes a name
  // nothing holds): the staging fails on it, and no undo may take it for its own.
  std::vector<std::string> free;
  for (const auto& name : names) {
    auto now = stat_at(folder, name);
    if (!now) return std::unexpected(now.error());
    if (!now->folder) free.push_back(name);
  }
  return will_stage(folder.path(), free);
}

Status WorkRecord::will_stage(const fs::path& folder, const std::vector<std::string>& names) {
  if (names.empty() || !records()) return {};
  std::string lines;
  for (const auto& name : names) lines += line("stage", folder, name);
  return append(lines);
}

Status WorkRecord::will_set_aside(const PinnedFolder& folder, const std::string& name, const std::string& aside) {
  return will_set_aside(folder.path(), folder.fd(), name, aside);
}

Status WorkRecord::will_set_aside(const fs::path& folder, int fd, const std::string& name, const std::string& aside) {
  if (!records()) return {};
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error_at(errno, folder / name));
  return append(line("aside", folder, name, aside, st.st_ino));
}

Status WorkRecord::will_swap_in(const PinnedFolder& folder, const std::string& name, const std::string& fresh) {
  if (!records()) return {};
  auto now = stat_at(folder, name);
  if (!now) return std::unexpected(now.error());
  return append(line("swap", folder.path(), name, fresh, now->ino));
}

Status WorkRecord::will_exchange(const PinnedFolder& folder, const std::string& name, const std::string& fresh) {
  if (!records()) return {};
  auto now = stat_at(folder, name);
  if (!now) return std::unexpected(now.error());
  return append(line("exchange", folder.path(), name, fresh, now->ino));
}

Status WorkRecord::will_move(const fs::path& from, const std::vector<std::string>& names, const fs::path& to) {
  if (names.empty() || !records()) return {};
  const fs::path source = from.is_absolute() ? from : fs::absolute(from);
  const fs::path target = to.is_absolute() ? to : fs::absolute(to);
  // The folders once, then a short line per file: a toggle of many files writes little.
  std::string lines = fmt::format("moves {} {} {} {}\n", escape(source.native()), escape(within(source).native()),
                                  escape(target.native()), escape(within(target).native()));
  lines.reserve(lines.size() + names.size() * 40);
  for (const auto& name : names) {
    lines += "m ";
    lines += escape(name);
    lines += '\n';
  }
  return append(lines);
}

Status WorkRecord::will_remove(const PinnedFolder& folder, const std::vector<std::string>& names) {
  if (names.empty() || !records()) return {};
  std::string lines;
  for (const auto& name : names) {
    // With what tells it apart, so that settling removes the entry only where it still
    // stands: what took the name after a kill is not the change's.
    auto now = identity_at(folder, name);
    if (!now) return std::unexpected(now.error());
    if (*now) lines += line("remove", folder.path(), name, (*now)->stamp, (*now)->ino);
  }
  if (lines.empty()) return {};
  return append(lines);
}

Status WorkRecord::not_made(const PinnedFolder& folder, const std::string& name) {
  return append(line("not-made", folder.path(), name));
}

Status WorkRecord::keep_file(const PinnedFolder& folder, const std::string& name) {
  if (!records()) return {};
  if (!folder.has_entry(name)) return will_make(folder, name);
  std::string kept = free_name(folder, name, ".vrk-old");
  if (auto noted = will_set_aside(folder, name, kept); !noted) return noted;
  if (::linkat(folder.fd(), name.c_str(), folder.fd(), kept.c_str(), 0) != 0) {
    return std::unexpected(io_error_at(errno, folder.path() / kept));
  }
  return {};
}

Status WorkRecord::settle() {
  if (fd_ < 0) return {};
  ::close(std::exchange(fd_, -1));
  committed_ = false;
  return settle_work_record(state_dir_, client_folder_);
}

Status WorkRecord::finish() {
  if (auto committed = commit(); !committed) return committed;
  return settle();
}

Status WorkRecord::commit() {
  if (fd_ < 0 || committed_) return {};
  const fs::path from = state_dir_ / kWorkRecordName;
  const fs::path to = state_dir_ / kWorkDoneName;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_at(errno, from));
  committed_ = true;
  return {};
}

Status WorkRecord::close() {
  if (fd_ < 0) return {};
  ::close(std::exchange(fd_, -1));
  const fs::path path = state_dir_ / (committed_ ? kWorkDoneName : kWorkRecordName);
  committed_ = false;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(io_error_at(errno, path));
}

namespace {

bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The one record under that name: finished when `committed`, undone otherwise.
Status settle_record_file(const fs::path& state_dir, std::string_view file, bool committed, const ClientCheck& client) {
  const fs::path path = state_dir / file;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (is_missing(errno)) return {};
    return std::unexpected(io_error_at(errno, path));
  }
  // A link is never read: what it leads to is no record of this client's.
  if (S_ISLNK(st.st_mode)) return std::unexpected(damaged(path, "a link in its place"));
  auto folder = PinnedFolder::open(state_dir, state_dir);
  if (!folder) return std::unexpected(folder.error());
  // Opened without following a link, in case one took the name since.
  auto text = folder->read_file(std::string(file), kWorkRecordReadLimit);
  if (!text) return std::unexpected(text.error());
  auto steps = parse(path, *text);
  if (!steps) return std::unexpected(steps.error());
  // Every step lies in this state folder or in its own client: a record that names any
  // other place is not acted on, whatever it says.
  for (const auto& step : *steps) {
    for (const fs::path* root : {&step.within, step.op == Op::Move ? &step.other_within : nullptr}) {
      if (root != nullptr && !same_folder(*root, state_dir) && !client(*root)) {
        return std::unexpected(damaged(path, fmt::format("a step outside the client: {}", display_path(*root))));
      }
    }
  }
  Status first;
  auto note = [&](Status done) {
    if (!done && first) first = std::move(done);
  };
  if (committed) {
    for (const auto& step : *steps) note(finish_step(step));
  } else {
    // The last step first; a name another took meanwhile is no longer the change's own.
    std::set<std::pair<fs::path, std::string>> not_made;
    for (auto step = steps->rbegin(); step != steps->rend(); ++step) {
      if (step->op == Op::NotMade) {
        not_made.emplace(step->folder, step->name);
        continue;
      }
      if (step->op == Op::Make && not_made.contains({step->folder, step->name})) continue;
      note(undo_step(*step));
    }
  }
  // Every step is tried; one that fails keeps the record for the next settling.
  if (!first) {
    log_warn(log_target::kInstall,
             fmt::format("settling the interrupted change in {}: {}", display_path(state_dir), first.error().text()));
    return first;
  }
  if (!steps->empty()) {
    log_info(log_target::kInstall, fmt::format("settled an interrupted change in {} ({})", display_path(state_dir),
                                               committed ? "finished" : "undone"));
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(io_error_at(errno, path));
}

}  // namespace

Status settle_work_record(const fs::path& state_dir, const ClientCheck& is_client) {
  if (auto done = settle_record_file(state_dir, kWorkDoneName, true, is_client); !done) return done;
  return settle_record_file(state_dir, kWorkRecordName, false, is_client);
}

Status settle_work_record(const fs::path& state_dir, const fs::path& client_folder) {
  return settle_work_record(state_dir, [&](const fs::path& root) { return same_folder(root, client_folder); });
}

}  // namespace velkaro::fsx

// The kinds of step a work record holds, one row each: the word that begins its line,
// its Op, its undo (a change that did not reach its commit point) and its finish (one
// that did). Private to recovery/.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "fsx/pinned_folder.h"
#include "recovery/record_file.h"
#include "recovery/record_lines.h"
#include "recovery/settling.h"
#include "recovery/step_folders.h"

namespace velkaro::recovery::detail {

// Appends a step that settling itself takes to the record it settles, so that a kill
// during the settling leaves that step for the next one.
class SettlingSteps {
 public:
  SettlingSteps(std::filesystem::path record, const std::vector<Step>& steps) : record_(std::move(record)), steps_(steps) {}
  ~SettlingSteps() {
    if (fd_ >= 0) ::close(fd_);
  }
  SettlingSteps(const SettlingSteps&) = delete;
  SettlingSteps& operator=(const SettlingSteps&) = delete;

  // A staged name, with its identity field, or a name not made.
  Status stage(const fsx::PinnedFolder& folder, const std::filesystem::path& within, const std::string& name,
               Op op = Op::Stage) {
    const std::string key = folder.path().native() + '/' + name;
    // A move across disks records its undo's staged names beforehand, so that the undo
    // needs no space on a disk that filled.
    if (op == Op::Stage && recorded(key)) return {};
    if (auto opened = open(); !opened) return opened;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::unexpected(io_error_at(errno, record_));
    const bool staging = op == Op::Stage;
    const std::string line =
        staging ? stage_line(folder.path(), within, name) : step_line(op, folder.path(), within, name, {}, 0, {});
    if (auto written = write_record_text(fd_, line, record_); !written) return written;
    if (staging) fields_[key] = end + static_cast<off_t>(line.size() - 1 - kFillWidth);
    return {};
  }

  // The entry just made under a name staged so: its identity into the field, in place.
  Status made(const fsx::PinnedFolder& folder, const std::string& name) {
    auto field = fields_.find(folder.path().native() + '/' + name);
    if (field == fields_.end()) return {};
    auto now = identity_at(folder, name);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::unexpected(io_error_at(ENOENT, folder.path() / name));
    if (auto opened = open(); !opened) return opened;
    return fill_field(fd_, field->second, (*now)->ino, (*now)->stamp, record_);
  }

 private:
  // Not opened for appending: a pwrite there would append.
  Status open() {
    if (fd_ >= 0) return {};
    fd_ = ::open(record_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(io_error_at(errno, record_));
    return {};
  }
  // Whether the record has the staging already; one with an identity field is filled.
  bool recorded(const std::string& key) {
    if (!staged_) {
      staged_.emplace();
      for (const Step& step : steps_) {
        if (step.op != Op::Stage) continue;
        std::string at = step.folder + '/' + step.name;
        if (step.fills) fields_[at] = static_cast<off_t>(step.fill_at);
        staged_->insert(std::move(at));
      }
    }
    return staged_->contains(key);
  }
  std::filesystem::path record_;
  const std::vector<Step>& steps_;
  std::optional<std::unordered_set<std::string>> staged_;
  std::unordered_map<std::string, off_t> fields_;
  int fd_ = -1;
};

// What settling one step is told beside the step itself.
struct StepSettling {
  const Step& step;
  // For a working name (staged, or the fresh copy of an exchange), the step that holds
  // the identity of the entry the change made there; for a move, the make step of a copy
  // it made in the target.
  const Step* made_by;
  // A placed folder built whole under its fresh name, not made empty and filled step by step.
  bool whole;
  const std::filesystem::path& state_dir;
  StepFolders& folders;
  // Where an undo records the steps it takes itself (a copy back across disks).
  SettlingSteps& steps;
  // For an entry the change made inside a working folder (a copy's entry): that folder's
  // staging, by whose identity the folder is still the change's copy.
  const Step* container = nullptr;
  // For a working folder (its staging, or an exchange's fresh copy) whose entries the
  // record names one by one: it goes only once nothing else is in it.
  bool filled_step_by_step = false;
  // For a swap of a folder with a changed copy of itself: the old content's entries the
  // copy was made from, named under the fresh name.
  const std::vector<const Step*>* copied_from = nullptr;
};

struct StepKind {
  Op op;
  // The first word of its line.
  std::string_view word;
  Status (*undo)(const StepSettling&);
  // Null where a finished change keeps what the step made: it is the change's result.
  Status (*finish)(const StepSettling&);
};

const StepKind& step_kind(Op op);
// None for a word that begins no step's line.
const StepKind* step_kind_named(std::string_view word);

}  // namespace velkaro::recovery::detail

// The running processes, as the game detection needs them.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "error/app_error.h"

namespace velkaro {

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // The program paths of the running processes; unreadable processes are left out. A list
  // of the processes that cannot be taken in full is the error: it cannot tell that a
  // game is not running.
  virtual Result<std::vector<std::filesystem::path>> executable_paths() const = 0;
};

// Scans a /proc folder. A native process gives its exe link. A Wine process (its exe is
// a wine loader) also gives argv[0]: a Windows path mapped through the process's
// WINEPREFIX (else ~/.wine), an absolute path as it is, a relative one joined to its cwd.
class ProcScanSource : public ProcessSource {
 public:
  explicit ProcScanSource(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}
  Result<std::vector<std::filesystem::path>> executable_paths() const override;

 private:
  std::filesystem::path root_;
};

// The source the game detection uses: the real /proc scan unless replaced.
std::shared_ptr<const ProcessSource> process_source();
// Replaces the source (null restores the real one); for tests.
void set_process_source(std::shared_ptr<const ProcessSource> source);

}  // namespace velkaro

// The machine the crash and fault tests drive the host on: a client folder and the data
// roots under one work folder, copied from saved templates for each run, and the host run
// with the preloaded call counter (kill_at_call.cpp) acting at a chosen call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/release_folder_fixture.h"
#include "fsx/root_folders.h"
#include "json/json_io.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

namespace velkaro::test {

using Digests = std::map<std::string, std::string>;

inline constexpr const char* kCrashGame = "1.36.0.1";

// The names our interrupted writes leave: staged packages, retired packages, the
// temporary files of atomic writes, the folders of atomic replacements and migrations.
bool is_temporary_name(std::string_view name);
bool has_temporary_component(const std::string& relative);
// The digests without the entries under temporary names.
Digests without_temporary(const Digests& digests);

// VELKARO_CRASH_POINTS: how many points a case tries (`fallback` when unset); 0 for "all".
std::size_t crash_point_cap(std::size_t fallback = 60);

// Up to `cap` of the numbers 1..total, evenly spread, always with the first and last.
std::vector<long> sample_points(long total, std::size_t cap);

// What the counter does at the chosen call (KILL_AT_ACTION), whether it counts the read
// side too (KILL_AT_READS), and where it logs.
struct Fault {
  long at = 0;  // 0 only counts
  std::string action = "kill";
  bool reads = false;
  std::filesystem::path log = {};
  // For the "pause" action: the file whose making lets the process go on (KILL_AT_PAUSE).
  std::filesystem::path pause = {};
  // With EIO, ENOSPC or pause: a later call at which the process is also killed (KILL_AT_THEN_KILL).
  long then_kill = 0;
  // With EIO or ENOSPC: the failed call or a later one, before which the process waits for
  // `pause` (KILL_AT_THEN_PAUSE).
  long then_pause = 0;
  // With EIO or ENOSPC: a later call that fails with EIO too (KILL_AT_ALSO_FAIL).
  long also_fail = 0;
  // The lasting faults (KILL_AT_FAULT_PATH): with EPERM the entry that cannot be changed
  // from the start, with EROFS the folder that is read-only from the chosen call on.
  std::filesystem::path fault_path = {};
  // A folder that stands as a bind mount: renames across it fail with EXDEV (KILL_AT_CROSS).
  std::filesystem::path cross = {};
};

class CrashWorld {
 public:
  explicit CrashWorld(const std::filesystem::path& dir);

  std::filesystem::path work() const { return work_; }
  std::filesystem::path client() const { return work_ / "Tanki"; }
  std::filesystem::path mods() const { return client() / "mods" / kCrashGame; }
  std::filesystem::path state_root() const { return work_ / "state"; }
  // The client's own state folder (the only one under the state root).
  std::filesystem::path client_state() const;

  struct Run {
    ChildResult child;
    std::map<int, Json> answers;
    bool killed() const { return child.exit_status == -1 && !child.timed_out; }
  };

  // One host process with the requests (ids 1, 2, ... in order; they run side by side,
  // so a caller sends together only what may), the counter preloaded when `fault` is given.
  Run host(const std::string& service_url, const std::vector<std::pair<std::string, Json>>& requests,
           const std::optional<Fault>& fault = std::nullopt) const;
  // The same with the default action: kill_at > 0 kills at that call, 0 only counts.
  Run host(const std::string& service_url, const std::vector<std::pair<std::string, Json>>& requests,
           std::optional<long> kill_at, const std::filesystem::path& log = {}) const;

  // Runs one command that must succeed and returns its value.
  Json must(const std::string& service_url, const std::string& cmd, const Json& args) const;

  // How the desktop program (`program`) runs as the uninstall-only mode on this world's
  // roots, without a display.
  ChildOptions uninstall_mods_options(const std::string& program) const;

  void save_template(const std::string& name) const;
  void load_template(const std::string& name) const;

  // The files that make the client's state: its folder and the parked packages.
  Digests client_digests() const;
  // Every temporary name left anywhere under the work folder.
  std::vector<std::string> temporary_leftovers() const;

  const ReleaseKeyFiles& keys() const { return keys_; }

  // From now on the host runs with its downloads sent to test servers (the libraries'
  // host): the crash host, which is the product host but for that.
  void send_downloads(HttpTransportOverride transport) { transport_ = std::move(transport); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path work_;
  ReleaseKeyFiles keys_;
  std::optional<HttpTransportOverride> transport_;
};

// A test program (argv) run with the counter preloaded, counting the calls below `root`.
ChildResult run_with_fault(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
                           const std::filesystem::path& root, const Fault& fault);

// Runs `run` on a thread of its own with the pause action before call `at` (reads counted
// when `reads`), the file `go` being the word to go on; while the run waits there,
// `during` runs, then the run goes on. Whether it reached its pause (a run that makes
// fewer calls this time ends without), and its answer.
std::pair<bool, Json> run_paused(long at, bool reads, const std::filesystem::path& go,
                                 const std::function<Json(const Fault&)>& run, const std::function<void()>& during);

// Entries (folders or files) swapped for links to a decoy: each renamed aside, and a
// link to the decoy put under its name (also where there was nothing to set aside); an
// entry inside another is swapped first.
void swap_for_links(const std::vector<std::filesystem::path>& entries, const std::filesystem::path& decoy);
// The links taken out and the entries renamed back where their names are free again (a
// command may have moved the link, or made a new entry under the name).
void put_back(const std::vector<std::filesystem::path>& entries);

// A command swept with a swap at each of its calls: run paused before call n (reads
// counted), the entries swapped for links to the decoy at the pause, the run let go on,
// the entries put back, then checked. The decoy tree must stay as it was, the answer be
// ok or a coded error, and no file below `checked` hold the decoy's bytes.
struct SwapSweep {
  std::string name;
  std::vector<std::filesystem::path> entries;
  // A decoy not yet made is made a folder with a file under each name found below the
  // swapped folders before and after the counted run (and that name with ".part" and
  // ".vrk-old"): whatever the command would write, replace or remove there.
  std::filesystem::path decoy;
  // Where no file may hold the decoy's bytes.
  std::filesystem::path checked;
  // Makes the world ready for a run.
  std::function<void()> reset;
  // Runs the command with the counter; its answer, {"ok": ...} as the host gives it.
  std::function<Json(const Fault&)> run;
  // More checks after each run, the entries put back; `at` is the call swapped at.
  std::function<void(long at, const Json& answer)> check = nullptr;
  // Beside the sample, every call on a path this takes: a window of a few calls that the
  // spread sample can step over.
  std::function<bool(const std::string& path)> every_call_on = nullptr;
};
// Runs a sweep over crash_point_cap(cap) points of a counted run, pause files in
// `scratch`; fails when no run reached its pause. The calls counted and the runs that
// reached their pause.
std::pair<long, std::size_t> sweep_swaps(const SwapSweep& sweep, const std::filesystem::path& scratch,
                                         std::size_t cap = 60);
// The files of the client that are no one's but other authors' and the user's.
Digests others_files(const CrashWorld& world);

// The number of calls a counting run logged.
long logged_calls(const std::filesystem::path& log);
// The log's lines; none when the run wrote no log.
std::vector<std::string> log_lines(const std::filesystem::path& log);

// One line of the counter's log: "<n> <call> <path>", with " EIO", " ENOSPC" or " KILL"
// after the path of the call it acted at.
struct LoggedCall {
  long n = 0;
  std::string call;
  std::string path;
  std::string mark;
};
std::vector<LoggedCall> read_calls(const std::filesystem::path& log);
// The calls that make, remove or rename an entry.
bool changes_names(const LoggedCall& call);
// The number of the first call that matches; 0 when none does.
long first_call(const std::vector<LoggedCall>& calls, const std::function<bool(const LoggedCall&)>& matches);

// The client's files (client_digests) with the stamps of the durable index files left
// out: saved_at.json counts only as whole (it parses) or not.
Digests client_state(const CrashWorld& world);

// How two states differ, for a message: the paths missing, added or changed.
std::string difference(const Digests& now, const Digests& want);
// The paths of `now` (temporary names aside) whose content is that of none of the
// allowed states: partly written, or foreign to all of them.
std::vector<std::string> torn_files(const Digests& now, const std::vector<Digests>& allowed);

// A test on the crash world with two releases for its one game version, each served on
// its own: the earlier one (2.3.0: alpha, beta and delta 1.0) and the new one (2.4.0).
class CrashTest : public ::testing::Test {
 protected:
  // The crash game's client with other authors' mods: a file and a folder in the mods
  // folder, a script in res_mods.
  void write_client_with_other_mods() const;
  // The mod pack's settings, with the index a restore writes beside them.
  void write_settings(std::string_view config, std::string_view components) const;
  // An install request; of `remove_others`, the paths that exist.
  static Json install_call_args(const CrashWorld& w, const std::vector<std::string>& components,
                           const std::vector<std::filesystem::path>& remove_others = {});

  // Each release may bring other authors' libraries (the catalog's JSON form of each).
  void start_releases(const std::vector<ReleaseComponent>& new_components,
                      const std::vector<OrderedJson>& old_libraries = {},
                      const std::vector<OrderedJson>& new_libraries = {});
  // A new release for the install's crash and fault tests: alpha 1.1, beta and delta as
  // before, and gamma added as a required component.
  static std::vector<ReleaseComponent> release_adding_gamma();
  // Those releases started and the earlier one installed over other authors' mods and
  // the mod pack's settings: alpha, beta and delta, beta parked.
  void install_earlier_release();

  TempDir dir_;
  std::optional<CrashWorld> world_;
  std::optional<ReleaseServiceProcess> old_service_;
  std::optional<ReleaseServiceProcess> new_service_;
};

}  // namespace velkaro::test

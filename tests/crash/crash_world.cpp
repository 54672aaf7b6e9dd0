/*
 * Runs the host or another program in a scratch world, breaks or pauses it at a chosen system
 * call, and compares the files before and after. CrashWorld keeps a client and its state under one
 * work folder that can be saved and restored as a template, and sends requests to the host as
 * lines of JSON. add_fault passes a fault to a preloaded library through the environment, and the
 * library's call log tells later runs which call numbers to aim at. run_paused and sweep_swaps
 * build on this to swap folders for links while a process stands still. Tests judge the result by
 * digests, with the helpers below sorting out leftovers, torn files and differences.
 */
#include "crash/crash_world.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "digest/sha256.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "support/temp_dir.h"

namespace velkaro::test {

namespace fs = std::filesystem;

// The ".part" mark counts only at the end of a name, ".vrk-" anywhere in it.
bool is_temporary_name(std::string_view name) {
  // ".vrk-old-1" and the like too: a working name taken where the plain one was someone's.
  return name.ends_with(".part") || name.find(".vrk-") != std::string_view::npos;
}

// Looks at each component, so an ordinary file inside a working folder counts as temporary too.
bool has_temporary_component(const std::string& relative) {
  for (const auto& part : fs::path(relative)) {
    if (is_temporary_name(part.native())) return true;
  }
  return false;
}

Digests without_temporary(const Digests& digests) {
  Digests out;
  for (const auto& [path, digest] : digests) {
    if (!has_temporary_component(path)) out.emplace(path, digest);
  }
  return out;
}

// Zero means no cap to sample_points. "all" gives it, and so does text that starts with no number,
// since strtoul then returns 0; an unset or empty variable keeps the fallback.
std::size_t crash_point_cap(std::size_t fallback) {
  const char* text = std::getenv("VELKARO_CRASH_POINTS");
  if (text == nullptr || *text == '\0') return fallback;
  if (std::string_view(text) == "all") return 0;
  return static_cast<std::size_t>(std::strtoul(text, nullptr, 10));
}

// Call numbers from 1 to total, spread evenly with both ends included. For a total of 10 and a cap
// of 4 the steps are 1 + i * 9 / 3, which gives 1, 4, 7 and 10.
std::vector<long> sample_points(long total, std::size_t cap) {
  std::vector<long> points;
  // The spread divides by cap - 1, so a cap of one is raised to two, the first and the last call.
  if (cap == 1) cap = 2;
  if (cap == 0 || static_cast<std::size_t>(total) <= cap) {
    for (long n = 1; n <= total; ++n) points.push_back(n);
    return points;
  }
  for (std::size_t i = 0; i < cap; ++i) {
    long n = 1 + static_cast<long>(i * static_cast<std::size_t>(total - 1) / (cap - 1));
    if (points.empty() || points.back() != n) points.push_back(n);
  }
  return points;
}

namespace {
// The root, the call number and the action are set for each fault, the rest only when the fault
// asks for them. It adds to options.env, so it must come after any assignment of the whole map.
void add_fault(ChildOptions& options, const fs::path& root, const Fault& fault) {
  options.env["LD_PRELOAD"] = VELKARO_KILL_AT_CALL_PATH;
  options.env["KILL_AT_ROOT"] = root.string();
  options.env["KILL_AT_CALL"] = std::to_string(fault.at);
  options.env["KILL_AT_ACTION"] = fault.action;
  if (fault.reads) options.env["KILL_AT_READS"] = "1";
  if (!fault.log.empty()) options.env["KILL_AT_LOG"] = fault.log.string();
  if (!fault.pause.empty()) options.env["KILL_AT_PAUSE"] = fault.pause.string();
  if (fault.then_kill > 0) options.env["KILL_AT_THEN_KILL"] = std::to_string(fault.then_kill);
  if (fault.then_pause > 0) options.env["KILL_AT_THEN_PAUSE"] = std::to_string(fault.then_pause);
  if (fault.also_fail > 0) options.env["KILL_AT_ALSO_FAIL"] = std::to_string(fault.also_fail);
  if (!fault.fault_path.empty()) options.env["KILL_AT_FAULT_PATH"] = fault.fault_path.string();
  if (!fault.cross.empty()) options.env["KILL_AT_CROSS"] = fault.cross.string();
  // A paused process waits up to a minute for the word to go on, on a busy machine too.
  if (fault.action == "pause" || fault.then_pause > 0) options.timeout = std::chrono::minutes(3);
}
}  // namespace

// The keys lie beside the work folder, not in it, so loading a template does not touch them.
CrashWorld::CrashWorld(const fs::path& dir) : dir_(dir), work_(dir / "work"), keys_(make_release_keys(dir / "keys")) {}

// Gives the first entry of the clients folder, so the answer is definite only while the world
// holds one client. Before any state exists the iterator is empty and the path is too.
fs::path CrashWorld::client_state() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state_root() / fsx::kClientsFolder, ec)) return e.path();
  return {};
}

// Writes all requests to the input before the process starts, numbered from 1 in their order.
// Answers are filed by that number, so a host that died midway shows as missing numbers, not as an
// error here.
CrashWorld::Run CrashWorld::host(const std::string& service_url,
                                 const std::vector<std::pair<std::string, Json>>& requests,
                                 const std::optional<Fault>& fault) const {
  ChildOptions options;
  options.argv = {VELKARO_HOST_PATH, "--release-public-key", keys_.public_key.string()};
  options.env = {{"VELKARO_STATE_ROOT", state_root().string()},
                 {"VELKARO_ROAMING_ROOT", (work_ / "roaming").string()},
                 {"XDG_CONFIG_HOME", (work_ / "config").string()},
                 {"XDG_DATA_HOME", (work_ / "data").string()},
                 {"WINEPREFIX", (work_ / "no-prefix").string()},
                 {"VELKARO_API_URL", service_url}};
  // A world with its own transport runs a different host program, which is told the certificate
  // file and the addresses to connect to.
  if (transport_) {
    options.argv[0] = VELKARO_CRASH_HOST_PATH;
    options.env["VELKARO_TEST_CA_FILE"] = transport_->ca_file.string();
    options.env["VELKARO_TEST_CONNECT_TO"] = fmt::format("{}", fmt::join(transport_->connect_to, " "));
  }
  if (fault) add_fault(options, work_, *fault);
  int id = 0;
  for (const auto& [cmd, args] : requests) {
    options.input += Json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  }
  Run run;
  run.child = run_child(options);
  for (const auto& line : split_lines(run.child.out)) {
    // Parsed without exceptions: a line cut short by a kill, or plain output, becomes a discarded
    // value and is skipped.
    Json answer = Json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"].is_number()) {
      run.answers[answer["id"].get<int>()] = answer;
    }
  }
  return run;
}

// Without kill_at the host runs undisturbed and log is not used.
CrashWorld::Run CrashWorld::host(const std::string& service_url,
                                 const std::vector<std::pair<std::string, Json>>& requests,
                                 std::optional<long> kill_at, const fs::path& log) const {
  std::optional<Fault> fault;
  if (kill_at) fault = Fault{.at = *kill_at, .log = log};
  return host(service_url, requests, fault);
}

// For steps that have to work before the real test begins. A failure is recorded with the host's
// output, but the test runs on with a null value.
Json CrashWorld::must(const std::string& service_url, const std::string& cmd, const Json& args) const {
  Run run = host(service_url, {{cmd, args}});
  if (!run.answers.contains(1) || run.answers[1]["ok"] != true) {
    ADD_FAILURE() << cmd << " failed: " << run.child.out << run.child.err;
    return Json();
  }
  return run.answers[1]["value"];
}

namespace {
// A copy that keeps the files' modification times: the durable settings files tell
// their newer copy by them.
void copy_tree(const fs::path& from, const fs::path& to) {
  // Cleared first, so files made since the template was saved do not survive its loading.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The times are set once everything is copied. Links are passed over because last_write_time
  // follows them and would change the file they point to.
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      fs::last_write_time(to / entry.path().lexically_relative(from), entry.last_write_time());
    }
  }
}
}  // namespace

// The name must be neither "work" nor "keys", since copy_tree clears the folder it writes to.
void CrashWorld::save_template(const std::string& name) const { copy_tree(work_, dir_ / name); }
void CrashWorld::load_template(const std::string& name) const { copy_tree(dir_ / name, work_); }

// The prefixes keep apart equal relative paths from the client and from the folder of disabled
// components, and other helpers here recognise the two trees by them.
Digests CrashWorld::client_digests() const {
  Digests out;
  for (auto& [path, digest] : tree_digests(client())) out["client/" + path] = digest;
  fs::path state = client_state();
  if (!state.empty()) {
    for (auto& [path, digest] : tree_digests(state / "disabled")) out["disabled/" + path] = digest;
  }
  return out;
}

// Searches the whole work folder, so leftovers in the state and settings folders are found as well
// as those in the client.
std::vector<std::string> CrashWorld::temporary_leftovers() const {
  std::vector<std::string> found;
  for (const auto& [path, digest] : tree_digests(work_)) {
    if (has_temporary_component(path)) found.push_back(path);
  }
  return found;
}

ChildResult run_with_fault(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
                           const fs::path& root, const Fault& fault) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  add_fault(options, root, fault);
  return run_child(options);
}

// Runs a command on its own thread and calls during while the process stands at call number at.
// The process reports its arrival with the ".reached" file and goes on once go exists. The first
// value tells whether the pause was reached; if not, during did not run.
std::pair<bool, Json> run_paused(long at, bool reads, const fs::path& go, const std::function<Json(const Fault&)>& run,
                                 const std::function<void()>& during) {
  const fs::path arrived = go.native() + ".reached";
  // Files left by an earlier run would look like an arrival or release the pause at once.
  fs::remove(go);
  fs::remove(arrived);
  std::atomic<bool> done{false};
  Json answer;
  std::thread command([&] {
    answer = run(Fault{.at = at, .action = "pause", .reads = reads, .pause = go});
    done = true;
  });
  // Bounded by the run's own time: a paused process goes on by itself after a minute.
  while (!done && !fs::exists(arrived)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Looked at again because the loop also ends when the run finishes without coming to that call.
  const bool paused = fs::exists(arrived);
  if (paused) during();
  // Written in either case, so a process that waits is released and the join can return. The
  // answer is read only after the join.
  write_file(go, "");
  command.join();
  return {paused, answer};
}

namespace {
// A name in the same folder, so moving an entry aside is a plain rename within one file system.
fs::path aside(const fs::path& entry) { return entry.native() + ".aside"; }

// The decoy's entries with their digests; a decoy that is one file is its one entry.
Digests decoy_digests(const fs::path& decoy) {
  std::error_code ec;
  // Judged without following links, so only a real file is the single entry, filed under an empty
  // path.
  if (fs::is_regular_file(fs::symlink_status(decoy, ec))) return {{"", sha256_hex(read_file(decoy))}};
  return tree_digests(decoy);
}

// The names of the files below the folders among the entries, each relative to its folder.
void add_names(const std::vector<fs::path>& entries, std::set<std::string>& names) {
  for (const auto& entry : entries) {
    for (const auto& [path, digest] : tree_digests(entry)) {
      if (digest != "dir") names.insert(path);
    }
  }
}
}  // namespace

namespace {
// Deepest first: an entry inside another is swapped while the path to it is still real.
std::vector<fs::path> deepest_first(std::vector<fs::path> entries) {
  // The number of path components: an entry "mods/a" comes before "mods" itself.
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(entries.begin(), entries.end(), [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  return entries;
}
}  // namespace

// Moves each entry aside and puts a link to the decoy in its place. An entry that does not exist
// yet gets the link alone, if its parent folder is there, and put_back then just removes it.
void swap_for_links(const std::vector<fs::path>& entries, const fs::path& decoy) {
  for (const auto& entry : deepest_first(entries)) {
    ::rename(entry.c_str(), aside(entry).c_str());
    ::symlink(decoy.c_str(), entry.c_str());
  }
}

void put_back(const std::vector<fs::path>& entries) {
  std::error_code ec;
  auto order = deepest_first(entries);
  // Outermost first, the reverse of the swap: an inner entry's path leads to the real folder again
  // only after the outer one is back.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const fs::path& entry = *it;
    // Only a link is removed. If the process put something real under the name, that stays, and
    // the entry set aside is not moved over it.
    if (fs::is_symlink(fs::symlink_status(entry, ec))) ::unlink(entry.c_str());
    if (fs::exists(fs::symlink_status(aside(entry), ec)) && !fs::exists(fs::symlink_status(entry, ec))) {
      ::rename(aside(entry).c_str(), entry.c_str());
    }
  }
}

// Counts the calls of one undisturbed run, then repeats the run once for each chosen call with the
// entries swapped for links to the decoy during the pause. Each time the decoy must be unchanged
// and none of its bytes may turn up in the checked tree. Returns the number of calls and of runs
// that reached their pause.
std::pair<long, std::size_t> sweep_swaps(const SwapSweep& sweep, const fs::path& scratch, std::size_t cap) {
  fs::create_directories(scratch);
  const fs::path log = scratch / "calls.log";
  fs::remove(log);
  sweep.reset();
  std::set<std::string> names;
  // Names are gathered before and after the counted run, so the decoy also covers files that the
  // run removes or creates.
  add_names(sweep.entries, names);
  Json counted = sweep.run(Fault{.reads = true, .log = log});
  EXPECT_EQ(counted["ok"], true) << sweep.name << ": " << counted;
  const long calls = static_cast<long>(log_lines(log).size());
  add_names(sweep.entries, names);
  std::error_code ec;
  // A decoy that the caller supplied is used as it is.
  if (!fs::exists(fs::symlink_status(sweep.decoy, ec))) {
    for (const auto& name : names) {
      // The decoy answers to the working names as well, so a process that follows the link finds a
      // file to read, replace or delete at each step. Each file's text contains its own name,
      // which keeps the digests distinct.
      for (const char* suffix : {"", ".part", ".vrk-old"}) write_file(sweep.decoy / (name + suffix), "decoy " + name + suffix);
    }
  }
  const Digests decoy = decoy_digests(sweep.decoy);
  std::set<std::string> decoy_bytes;
  for (const auto& [path, digest] : decoy) {
    // Markers for folders and links are no file content and would match harmless entries in the
    // checked tree.
    if (digest != "dir" && !digest.starts_with("link:")) decoy_bytes.insert(digest);
  }
  std::size_t reached = 0;
  std::vector<long> points = sample_points(calls, crash_point_cap(cap));
  // Calls on paths the sweep cares about are added whatever the cap says. They may repeat sampled
  // points, and unique drops repeats only once the points are sorted.
  if (sweep.every_call_on) {
    for (const auto& call : read_calls(log)) {
      if (sweep.every_call_on(call.path)) points.push_back(call.n);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
  }
  for (long at : points) {
    SCOPED_TRACE(fmt::format("{}, swapped at call {} of {}", sweep.name, at, calls));
    // Each run starts from the state of the counted one, so that a call number means the same
    // call.
    sweep.reset();
    auto [paused, answer] = run_paused(at, true, scratch / "go", sweep.run,
                                       [&] { swap_for_links(sweep.entries, sweep.decoy); });
    if (paused) ++reached;
    // The real entries return before anything is examined, so the checked tree is not read through
    // the links.
    put_back(sweep.entries);
    const Digests now = decoy_digests(sweep.decoy);
    EXPECT_TRUE(now == decoy) << "the decoy changed: " << difference(now, decoy);
    // Success and an orderly error both pass; a crash or a missing answer does not.
    const bool answered = answer["ok"] == true || (answer["ok"] == false && answer["error"]["code"].is_string());
    EXPECT_TRUE(answered) << answer;
    for (const auto& [path, digest] : tree_digests(sweep.checked)) {
      EXPECT_FALSE(decoy_bytes.contains(digest)) << "the decoy's bytes read into " << path;
    }
    if (sweep.check) sweep.check(at, answer);
    // HasFailure covers the whole test, so a failure from before the sweep also ends it after the
    // first point.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards against an empty success: if no run paused, nothing was swapped and the checks above
  // proved nothing.
  EXPECT_GT(reached, 0u) << sweep.name << ": no run reached its pause of " << calls << " calls";
  std::printf("%s: %zu runs swapped at their pause, of %ld calls\n", sweep.name.c_str(), reached, calls);
  return {calls, reached};
}

ChildOptions CrashWorld::uninstall_mods_options(const std::string& program) const {
  ChildOptions options;
  options.argv = {program, "--background", "--uninstall-mods"};
  options.env = {{"VELKARO_STATE_ROOT", state_root().native()},
                 {"VELKARO_ROAMING_ROOT", (work_ / "roaming").native()},
                 {"XDG_CONFIG_HOME", (work_ / "config").native()},
                 {"XDG_DATA_HOME", (work_ / "data").native()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  options.timeout = std::chrono::seconds(30);
  return options;
}

// Leaves out paths with "/velkaro" and the disabled components: "client/mods/other.author.wotmod"
// stays, "client/mods/configs/velkaro/config.json" goes.
Digests others_files(const CrashWorld& world) {
  Digests out;
  for (const auto& [path, digest] : world.client_digests()) {
    if (path.find("/velkaro") == std::string::npos && !path.starts_with("disabled/")) out.emplace(path, digest);
  }
  return out;
}

// Matches by prefix, so variants such as renameat or unlinkat count too. "unlink" needs its own
// entry because it does not start with "link", and symlink calls are not matched.
bool changes_names(const LoggedCall& call) {
  for (const char* kind : {"rename", "link", "unlink", "rmdir", "mkdir"}) {
    if (call.call.starts_with(kind)) return true;
  }
  return false;
}

long logged_calls(const fs::path& log) { return static_cast<long>(split_lines(read_file(log)).size()); }

// A run that logged nothing may leave no file, which counts here as no lines; logged_calls makes
// no such check.
std::vector<std::string> log_lines(const fs::path& log) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return {};
  return split_lines(read_file(log));
}

// Splits a line at its first two spaces and leaves the rest to the path, so paths may contain
// spaces. "12 rename /a b ENOSPC" gives n 12, call "rename", path "/a b" and mark "ENOSPC". A line
// that does not start with a number makes stol throw.
std::vector<LoggedCall> read_calls(const fs::path& log) {
  std::vector<LoggedCall> calls;
  for (const auto& line : split_lines(read_file(log))) {
    LoggedCall c;
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    c.n = std::stol(line.substr(0, first));
    c.call = line.substr(first + 1, second - first - 1);
    c.path = line.substr(second + 1);
    for (const char* mark : {" EIO", " ENOSPC", " KILL"}) {
      if (c.path.ends_with(mark)) {
        c.mark = std::string(mark).substr(1);
        c.path.resize(c.path.size() - c.mark.size() - 1);
      }
    }
    calls.push_back(c);
  }
  return calls;
}

// Zero can stand for "no such call" because calls are numbered from 1.
long first_call(const std::vector<LoggedCall>& calls, const std::function<bool(const LoggedCall&)>& matches) {
  for (const auto& c : calls) {
    if (matches(c)) return c.n;
  }
  return 0;
}

// Empty when both are equal. The first pass finds missing and changed paths, the second those that
// only now has.
std::string difference(const Digests& now, const Digests& want) {
  std::vector<std::string> lines;
  for (const auto& [path, digest] : want) {
    auto it = now.find(path);
    if (it == now.end()) {
      lines.push_back("missing " + path);
    } else if (it->second != digest) {
      lines.push_back("changed " + path);
    }
  }
  for (const auto& [path, digest] : now) {
    if (!want.contains(path)) lines.push_back("extra " + path);
  }
  return fmt::format("{}", fmt::join(lines, ", "));
}

// A file is torn when no allowed state has its digest at that path. Files are judged one by one,
// so a mix of an old file and a new one passes, and a file that is gone is not reported.
std::vector<std::string> torn_files(const Digests& now, const std::vector<Digests>& allowed) {
  std::vector<std::string> torn;
  for (const auto& [path, digest] : now) {
    if (has_temporary_component(path)) continue;
    bool known = std::any_of(allowed.begin(), allowed.end(), [&](const Digests& state) {
      auto it = state.find(path);
      return it != state.end() && it->second == digest;
    });
    if (!known) torn.push_back(path);
  }
  return torn;
}

Digests client_state(const CrashWorld& world) {
  Digests out;
  // Taken by value because the digest is replaced below.
  for (auto [path, digest] : world.client_digests()) {
    if (path.ends_with("/saved_at.json")) {
      fs::path file = world.client() / fs::path(path).lexically_relative("client");
      Json doc = Json::parse(read_file(file), nullptr, false);
      // The content of a readable saved_at.json is left out of the comparison, so two runs that
      // differ only there compare equal. A broken one keeps its digest and so stands out.
      digest = doc.is_object() ? "saved_at" : "broken saved_at " + digest;
    }
    out.emplace(path, digest);
  }
  return out;
}

// Adds a single file, a nested folder and a script that do not belong to the pack, so that tests
// can tell whether a change touched them.
void CrashTest::write_client_with_other_mods() const {
  const CrashWorld& w = *world_;
  write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
  write_file(w.mods() / "other.author.wotmod", "someone else's mod");
  write_file(w.mods() / "other.folder" / "first.txt", "first file of a folder mod");
  write_file(w.mods() / "other.folder" / "inner" / "second.txt", "second file of a folder mod");
  write_file(w.client() / "res_mods" / kCrashGame / "scripts" / "tweak.py", "print('tweak')\n");
}

void CrashTest::write_settings(std::string_view config, std::string_view components) const {
  fs::path folder = world_->client() / "mods" / "configs" / "velkaro";
  write_file(folder / "config.json", config);
  write_file(folder / "components.json", components);
  write_file(folder / "saved_at.json", R"({"files": {}, "version": 1})");
}

Json CrashTest::install_call_args(const CrashWorld& w, const std::vector<std::string>& components,
                             const std::vector<fs::path>& remove_others) {
  Json others = Json::array();
  // Only paths present at the moment of the call are named, so repeating it after a partial run
  // leaves out what is already gone. Links count by themselves, even when their target is missing.
  for (const auto& p : remove_others) {
    if (fs::exists(fs::symlink_status(p))) others.push_back(p.native());
  }
  return {{"request", {{"clientPath", w.client().native()}, {"components", components}, {"removeOthers", others}}}};
}

// Leaves a client with release 2.3.0, alpha and delta enabled and beta disabled, as the starting
// point for an update. start_releases must come first, because it creates the world and the
// services used here.
void CrashTest::install_earlier_release() {
  start_releases(release_adding_gamma());
  const CrashWorld& w = *world_;
  Json client = w.client().native();
  write_client_with_other_mods();
  write_settings(R"({"volume": 1})", R"({"alpha": {"k": 1}})");
  w.must(old_service_->url(), "prepare_install", {{"clientPath", client}});
  w.must(old_service_->url(), "install_modpack", install_call_args(w, {"alpha", "beta", "delta"}));
  w.must(old_service_->url(), "set_component_enabled",
         {{"clientPath", client}, {"componentId", "beta"}, {"enabled", false}});
}

// Against the old release this raises alpha to 1.1 and adds gamma as required, while beta and
// delta stay the same.
std::vector<ReleaseComponent> CrashTest::release_adding_gamma() {
  return {{.id = "alpha", .version = "1.1"},
          {.id = "beta", .version = "1.0"},
          {.id = "gamma", .version = "1.0", .required = true},
          {.id = "delta", .version = "1.0"}};
}

void CrashTest::start_releases(const std::vector<ReleaseComponent>& new_components,
                               const std::vector<OrderedJson>& old_libraries,
                               const std::vector<OrderedJson>& new_libraries) {
  write_release_folder(dir_ / "releases-old", {{kCrashGame, "2.3.0", "compatible",
                                                {{.id = "alpha", .version = "1.0"},
                                                 {.id = "beta", .version = "1.0"},
                                                 {.id = "delta", .version = "1.0"}},
                                                old_libraries}});
  write_release_folder(dir_ / "releases-new", {{kCrashGame, "2.4.0", "compatible", new_components, new_libraries}});
  // The world comes before the services because they sign with its key. A second call replaces all
  // three.
  world_.emplace(dir_.path());
  old_service_.emplace(dir_ / "releases-old", world_->keys().secret_key);
  new_service_.emplace(dir_ / "releases-new", world_->keys().secret_key);
}

}  // namespace velkaro::test

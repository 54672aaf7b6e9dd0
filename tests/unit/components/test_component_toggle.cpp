/*
 * Tests that switch a component on or off by moving its package file between the client's mods
 * folder and a "disabled" folder under the state directory. The closure test checks the graph walk
 * on its own; the fixture tests then place files on disk, call the toggle, and look at the
 * returned ids, both folders and manifest.ini. Enabling takes along what a component needs, and
 * disabling takes along what needs it. Refusals are checked for having moved nothing. The last
 * test reruns the same toggle in a process killed at one file call after another, with the two
 * folders on different file systems.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "components/component_toggle.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/own_record.h"
#include "support/killed_run.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::file_contents;
using test::read_file;
using test::write_file;

// The id fixes the file name: "a" gives package velkaro.a and file velkaro.a_1.0.mtmod. The
// fixture's enable_on_disk and park_on_disk spell the same pattern by hand, so a change to the
// name or version here must be made there too.
CatalogComponent component(const std::string& id, std::vector<std::string> dependencies = {}, bool required = false) {
  CatalogComponent c;
  c.id = id;
  c.package_id = "velkaro." + id;
  c.version = "1.0";
  c.file = c.package_id + "_1.0.mtmod";
  c.category = "main";
  c.dependencies = std::move(dependencies);
  c.required = required;
  return c;
}

TEST(DependencyClosure, FollowsDependenciesOnceAndOnlyThroughComponents) {
  // The graph holds a loop, a to b to c and back to a, which a walk that does not remember visited
  // ids would never leave. "ghost" is named as a dependency but has no entry, so it must not show
  // up in a's closure.
  std::vector<CatalogComponent> components = {component("a", {"b", "ghost"}), component("b", {"c"}),
                                              component("c", {"a"}), component("d", {"c", "b"}), component("e")};
  struct Case {
    std::string start;
    std::set<std::string> closure;
  };
  // From d the walk takes c and b, then reaches a through c, giving all four; b is met twice but
  // counted once. Starting at "ghost" gives an empty set and no error.
  for (const auto& c : std::vector<Case>{{"a", {"a", "b", "c"}},  // a cycle ends
                                         {"d", {"a", "b", "c", "d"}},
                                         {"e", {"e"}},
                                         {"ghost", {}}}) {
    EXPECT_EQ(dependency_closure(components, c.start), c.closure) << c.start;
  }
  // Several at once: each followed, an unknown or repeated one adding nothing.
  EXPECT_EQ(dependency_closure(components, std::vector<std::string>{"ghost", "e", "b", "e"}),
            (std::set<std::string>{"a", "b", "c", "e"}));
  EXPECT_TRUE(dependency_closure(components, std::vector<std::string>{}).empty());
  // Here an unknown id is an error, unlike in dependency_closure, which quietly yields nothing for
  // it.
  auto unknown = require_component(components, "ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown component ghost");
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::UnknownComponent);
}

struct ComponentToggle : ::testing::Test {
  test::TempDir dir;
  ClientContext context;

  // The client folder has to exist before inspect_client looks at it, since the result is
  // dereferenced unchecked. The state directory is only named here, so a test can tell by
  // manifest.ini whether a toggle wrote anything.
  void SetUp() override {
    test::write_client_folder(dir / "Tanki", {.version = "v.1.36.0.1 #1"});
    context.client = *inspect_client(dir / "Tanki", ClientSource::Manual);
    context.state_dir = dir / "state" / "clients" / "key";
    // A needs B needs C; D needs A and is required; E stands alone. Catalog order A..E.
    Catalog catalog;
    // The chain is d to a to b to c, so disabling c reaches d, which is required. The position of
    // d matters as well: make_d_optional finds it by index 3.
    catalog.components = {component("a", {"b"}), component("b", {"c"}), component("c"), component("d", {"a"}, true),
                          component("e")};
    context.catalog = std::make_shared<const Catalog>(std::move(catalog));
  }
  // The shared catalog is const, so a changed copy replaces it. Tests that need c to be disabled
  // call this first, because the required d would otherwise refuse the toggle.
  void make_d_optional() {
    Catalog catalog = *context.catalog;
    catalog.components[3].required = false;
    context.catalog = std::make_shared<const Catalog>(std::move(catalog));
  }
  fs::path mods() const { return context.client.mods_dir; }
  fs::path parked() const { return context.state_dir / "disabled"; }
  // The content is the bare id, so every package differs and a mix-up of files changes
  // contents_digest.
  void enable_on_disk(const std::string& id) const { write_file(mods() / ("velkaro." + id + "_1.0.mtmod"), id); }
  void park_on_disk(const std::string& id) const { write_file(parked() / ("velkaro." + id + "_1.0.mtmod"), id); }
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& [path, content] : file_contents(folder)) out.push_back(path);
    return out;
  }
  // What both folders hold together, wherever each file lies: moves never change it.
  std::string contents_digest() const {
    // Keyed by file name without its folder, so a move leaves the map as it was. A file present in
    // both folders has its contents joined, "e" and "e" becoming "ee", so a copy left behind
    // changes the digest just as a lost file does.
    std::map<std::string, std::string> all;
    for (const fs::path& folder : {mods(), parked()}) {
      for (auto& [path, content] : file_contents(folder)) all[fs::path(path).filename().native()] += content;
    }
    std::string text;
    // The zero bytes keep the borders between names and contents, so that name "ab" with content
    // "c" does not hash like name "a" with content "bc".
    for (const auto& [name, content] : all) text += name + '\0' + content + '\0';
    return sha256_hex(text);
  }
};

TEST_F(ComponentToggle, DisablingParksTheComponentAndWhatDependsOnIt) {
  make_d_optional();
  for (const char* id : {"a", "b", "c", "d", "e"}) enable_on_disk(id);
  std::string before = contents_digest();
  auto moved = test::toggle_on_own_record(context, "c", false);
  ASSERT_TRUE(moved) << moved.error().text();
  // Disabling c pulls in b, which needs it, then a, then d. The answer holds the ids of what
  // moved; e has no link to the chain and stays.
  EXPECT_EQ(*moved, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.e_1.0.mtmod"}));
  EXPECT_EQ(names(parked()), (std::vector<std::string>{"velkaro.a_1.0.mtmod", "velkaro.b_1.0.mtmod",
                                                       "velkaro.c_1.0.mtmod", "velkaro.d_1.0.mtmod"}));
  EXPECT_EQ(contents_digest(), before);
  auto manifest = read_manifest(context.state_dir);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->disabled, (std::vector<std::string>{"a", "b", "c", "d"}));
  // The one file still recorded matches the one package left in the mods folder, e.
  ASSERT_EQ((*manifest)->files.size(), 1u);

  // Enabling A brings back what it needs, not what needs it.
  moved = test::toggle_on_own_record(context, "a", true);
  ASSERT_TRUE(moved);
  // The direction is reversed: a needs b and b needs c, so three come back, while d, which needs
  // a, stays parked until it is asked for.
  EXPECT_EQ(*moved, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(parked()), (std::vector<std::string>{"velkaro.d_1.0.mtmod"}));
  EXPECT_EQ(contents_digest(), before);
}

TEST_F(ComponentToggle, ARequiredDependentStopsItBeforeAnythingMoves) {
  for (const char* id : {"a", "b", "c", "d"}) enable_on_disk(id);
  std::string before = contents_digest();
  // The required d is three steps away from c, through b and a, so the check has to cover the
  // whole set of dependents and not just the direct ones.
  auto refused = test::toggle_on_own_record(context, "c", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::RequiredComponent);
  EXPECT_EQ(refused.error().text(), "d is required");
  EXPECT_EQ(names(mods()).size(), 4u);
  EXPECT_EQ(contents_digest(), before);
  // The refusal also comes before the manifest is written, so a failed toggle leaves no trace in
  // the state directory.
  EXPECT_FALSE(fs::exists(context.state_dir / "manifest.ini"));
}

TEST_F(ComponentToggle, EnablingNeedsEveryPackageOfTheClosure) {
  park_on_disk("a");
  // Only a is parked, so b and c are in neither folder. The error text lists the missing ids
  // joined by a comma, and a must stay parked, since enabling it alone would leave it without what
  // it needs.
  auto refused = test::toggle_on_own_record(context, "a", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::NotInstalled);
  EXPECT_EQ(refused.error().text(), "b,c");
  EXPECT_EQ(names(parked()), (std::vector<std::string>{"velkaro.a_1.0.mtmod"}));
  EXPECT_EQ(*missing_closure_ids(context, "a"), (std::vector<std::string>{"b", "c"}));

  // Unknown ids fail both ways before anything moves.
  for (bool enabled : {true, false}) {
    auto unknown = test::toggle_on_own_record(context, "ghost", enabled);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unknown component ghost");
  }
  // An unknown id makes the query itself fail, which a caller can tell apart from an empty list
  // meaning that nothing is missing.
  EXPECT_FALSE(missing_closure_ids(context, "ghost"));
}

TEST_F(ComponentToggle, NothingToMoveStillRewritesTheManifest) {
  make_d_optional();
  enable_on_disk("e");
  // The rounds enable e, which is already enabled, and then twice disable c, which has no file at
  // all. Both are successes with an empty list of moved ids.
  for (bool enabled : {true, false, false}) {
    // Removing the manifest at the start of each round makes its presence afterwards proof that
    // this very toggle wrote it.
    fs::remove(context.state_dir / "manifest.ini");
    auto moved = test::toggle_on_own_record(context, enabled ? "e" : "c", enabled);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_TRUE(moved->empty());
    EXPECT_TRUE(fs::exists(context.state_dir / "manifest.ini"));
  }
}

TEST_F(ComponentToggle, EveryFileOfAComponentMovesAndReplacesItsNamesake) {
  // The catalog names only the 1.0 file, yet 1.1 belongs to the same package and must move with
  // it. The .txt file shares the prefix but not the extension, so it stays behind in both
  // directions.
  write_file(mods() / "velkaro.e_1.0.mtmod", "e 1.0");
  write_file(mods() / "velkaro.e_1.1.mtmod", "e 1.1");
  write_file(mods() / "velkaro.e_old.txt", "not a package of it");
  write_file(parked() / "velkaro.e_1.0.mtmod", "a stale parked copy");
  ASSERT_TRUE(test::toggle_on_own_record(context, "e", false));
  EXPECT_EQ(names(mods()), (std::vector<std::string>{"velkaro.e_old.txt"}));
  // Comparing contents as well as names shows that the stale parked copy was overwritten by "e
  // 1.0" and did not survive the move.
  EXPECT_EQ(file_contents(parked()), (std::map<std::string, std::string>{{"velkaro.e_1.0.mtmod", "e 1.0"},
                                                                 {"velkaro.e_1.1.mtmod", "e 1.1"}}));
  ASSERT_TRUE(test::toggle_on_own_record(context, "e", true));
  EXPECT_EQ(names(mods()),
            (std::vector<std::string>{"velkaro.e_1.0.mtmod", "velkaro.e_1.1.mtmod", "velkaro.e_old.txt"}));
  EXPECT_TRUE(names(parked()).empty());
}

TEST_F(ComponentToggle, AModsFolderLeadingOutOfTheClientIsNotMovedFrom) {
  fs::path outside = dir / "elsewhere";
  write_file(outside / "velkaro.e_1.0.mtmod", "e");
  fs::remove_all(mods());
  fs::create_directories(mods().parent_path());
  // The mods path itself becomes a link to a folder beside the client, so a package that seems to
  // lie inside the client really lies outside it.
  fs::create_directory_symlink(outside, mods());
  auto refused = test::toggle_on_own_record(context, "e", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidPath);
  // The message names the path as seen through the mods folder, not the place the link leads to.
  EXPECT_EQ(refused.error().text(), "refusing to move " + (mods() / "velkaro.e_1.0.mtmod").native());
  EXPECT_EQ(read_file(outside / "velkaro.e_1.0.mtmod"), "e");
}

// With the parked folder on another disk every move is a copy and a delete: a process
// killed at any of its file calls there leaves each package whole in one folder or the
// other, and the next toggle completes.
TEST_F(ComponentToggle, AKillMidToggleLosesNoPackageAndTheNextToggleCompletes) {
  // A rename cannot cross file systems, so the device numbers must differ for the copy and delete
  // path to run at all. Without a second file system the test is skipped.
  struct stat here {}, shm {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  // This test body runs in two roles. A value here means the process is the one to be killed, and
  // it works in the world it is given instead of its own temporary folder. The /dev/shm folder is
  // named after that world, so both processes arrive at the same one.
  const std::optional<fs::path> killed_run = test::killed_run_world();
  const fs::path world = killed_run.value_or(dir.path());
  const fs::path other = fs::path("/dev/shm") / ("velkaro-toggle-" + world.filename().native());
  // Gone with the test, whatever ends it; a killed run leaves it to the test.
  struct RemovedAtEnd {
    fs::path folder;
    ~RemovedAtEnd() {
      std::error_code ec;
      // The error_code overload is used because an exception leaving a destructor would end the
      // process.
      fs::remove_all(folder, ec);
    }
  } other_removed{other};
  context.client = *inspect_client(world / "Tanki", ClientSource::Manual);
  context.state_dir = other / "state";
  make_d_optional();
  // _exit runs no destructors, so other_removed does not delete the folder the parent is about to
  // examine. The exit status carries the toggle's outcome.
  if (killed_run) _exit(test::toggle_on_own_record(context, "c", false) ? 0 : 1);
  if (!test::can_kill_at_calls()) GTEST_SKIP() << "no call counter in this build";

  std::map<std::string, std::string> bytes;
  // Each file starts with its own id and is 150,001 bytes long, so both a cut-off copy and a
  // swapped one fail the comparison below.
  for (const char* id : {"a", "b", "c", "d"}) bytes["velkaro." + std::string(id) + "_1.0.mtmod"] = std::string(id) + std::string(150'000, 'x');
  std::vector<std::string> expected;
  for (const auto& [name, content] : bytes) expected.push_back(name);
  // Every run starts from the same files, so that its calls are numbered as the counted run's.
  auto reset = [&] {
    // This clears the parked files and the manifest together, as both lie under the state
    // directory; the loop then puts all four packages back in the mods folder.
    fs::remove_all(context.state_dir);
    for (const auto& [name, content] : bytes) write_file(mods() / name, content);
  };
  const std::vector<fs::path> roots = {mods(), other};
  reset();
  // Call number 0 kills nothing: the run finishes and yields the list of calls that the loop then
  // kills at one by one.
  const test::KilledRun counted = test::run_killed_at(dir.path(), roots, 0);
  ASSERT_TRUE(counted.finished()) << counted.child.err;
  ASSERT_EQ(names(parked()), expected);
  // An empty list would let the loop below pass without testing a single kill.
  ASSERT_FALSE(counted.calls.empty());
  for (const test::CountedCall& call : counted.calls) {
    reset();
    const test::KilledRun run = test::run_killed_at(dir.path(), roots, call.n);
    const std::string at = call.text();
    // The last call recorded must be at the same place as the one counted before; otherwise the
    // kill hit some other step and the checks below would say nothing about this one.
    ASSERT_TRUE(run.killed() && !run.calls.empty() && run.calls.back().same_place(call)) << at << ": " << run.child.err;
    for (const auto& [name, content] : bytes) {
      // Being in both folders is allowed, as a kill between the finished copy and the delete
      // leaves it so. Being in neither is a loss, and a partial file under the package's name
      // counts as a failure too.
      bool in_mods = fs::exists(mods() / name), in_parked = fs::exists(parked() / name);
      ASSERT_TRUE(in_mods || in_parked) << name << " killed at " << at;
      if (in_mods) {
        EXPECT_EQ(read_file(mods() / name), content) << name << " killed at " << at;
      }
      if (in_parked) {
        EXPECT_EQ(read_file(parked() / name), content) << name << " killed at " << at;
      }
    }
    // There is no reset before this toggle: it has to start from whatever the killed run left. The
    // exact list of parked names also fails on a leftover temporary file.
    auto again = test::toggle_on_own_record(context, "c", false);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(names(mods()).empty()) << "killed at " << at;
    EXPECT_EQ(names(parked()), expected) << "killed at " << at;
  }
}

}  // namespace
}  // namespace velkaro

// set_component_enabled answers from what it listed, moved and wrote: whatever lies in the
// folders and the manifest, its answer must be that of a fresh get_installation.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clients/client_state.h"
#include "deploy/manifest.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/release_world.h"
#include "state/open_client.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::call;
using test::read_file;
using test::write_file;

std::string utf16le(std::string_view utf8) { return "\xFF\xFE" + utf16le_bytes(utf8_to_utf16(utf8)); }

// alpha needs beta; gamma's category holds a comma and spaces, so an item added for it
// does not read back as written. No libraries: every toggle answers from its own look.
struct ToggleAnswer : test::ReleaseWorld {
  std::shared_ptr<test::FixedProcesses> processes = std::make_shared<test::FixedProcesses>();
  fs::path mods = client / "mods" / "1.36.0.1";
  fs::path parked = state_dir / "disabled";

  void SetUp() override {
    set_process_source(processes);
    test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
    OrderedJson doc = test::catalog_document("2.4.0");
    OrderedJson alpha = test::component_entry("alpha", "velkaro.alpha", "1.0");
    alpha["dependencies"] = {"beta"};
    OrderedJson gamma = test::component_entry("gamma", "velkaro.gamma", "1.0");
    gamma["category"] = " extra, more ";
    doc["components"] = {alpha, test::component_entry("beta", "velkaro.beta", "1.0"), gamma};
    test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  }
  void TearDown() override { set_process_source(nullptr); }

  test::ParsedAnswer toggle(const std::string& id, bool enabled) {
    return call(manager, "set_component_enabled", {{"clientPath", nullptr}, {"componentId", id}, {"enabled", enabled}});
  }
  test::ParsedAnswer fresh() { return call(manager, "get_installation", {{"clientPath", nullptr}}); }

  // Each toggle answers as a fresh look does, and leaves a manifest that reads.
  void expect_fresh_answers(const std::string& what, const std::vector<std::pair<std::string, bool>>& steps) {
    for (const auto& [id, enabled] : steps) {
      std::string step = what + ": " + id + (enabled ? " on" : " off");
      auto answer = toggle(id, enabled);
      ASSERT_TRUE(answer.ok) << step << ": " << answer.value;
      auto look = fresh();
      ASSERT_TRUE(look.ok) << step << ": " << look.value;
      EXPECT_EQ(answer.value, look.value) << step;
    }
  }
};

TEST_F(ToggleAnswer, OddManifestTextAnswersAsAFreshLook) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  const std::string head = "[install]\r\nversion=1.36.0.1\r\n";
  std::vector<Case> cases = {
      {"padding and CR LF", head + "modpack=   2.4.0 \t \r\ndate=  2025-01-01 10:00:00  \r\n"
                                   "components= main\\alpha ,, ,main\\beta , \r\n"},
      {"lone CR and LF line ends", "[install]\rmodpack=2.4.0\ndate=d\r\rcomponents=main\\beta\n"},
      {"commas and spaces inside", head + "modpack=2.4.0, the second\r\ndate=Jan 1, 2025\r\n"
                                          "components=main\\al pha,main\\beta\r\n"},
      {"not UTF-8", head + "modpack=2.4.\xff\r\ndate=\xc3\x28 1\r\ncomponents=main\\\xfe\xbe" "beta,main\\beta\r\n"},
      {"non-ASCII at the ends", head + "modpack=\xc2\xa0" "2.4.0\xe2\x80\xa8\r\ndate=\xd0\xbd\xd0\xbe\xd1\x87\xd1\x8c\r\n"
                                       "components=main\\beta\xc2\xa0,\xe2\x80\x83main\\alpha\r\n"},
      {"controls inside", head + "modpack=2.4\x00.0\x01x\x7f\r\ndate=a\x0b" "b\x0c" "c\r\n"s},
      {"UTF-16 with a mark", utf16le("[install]\r\nmodpack= \xd0\xb2 2.4 \r\ndate=\xef\xbb\xbf" "d\r\n"
                                     "components=main\\alpha,\xf0\x9f\x98\x80\\beta\r\n")},
      {"keys twice and sections twice", head + "modpack=first\r\nmodpack=second\r\n[install]\r\ndate=later\r\n"},
      {"no fields", "[install]\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(mods);
    fs::remove_all(parked);
    for (const char* id : {"alpha", "beta", "gamma"}) write_file(mods / (std::string("velkaro.") + id + "_1.0.mtmod"), id);
    write_file(state_dir / "manifest.ini", c.bytes);
    expect_fresh_answers(c.what, {{"beta", false}, {"gamma", false}, {"alpha", true}, {"gamma", true}});
  }
}

TEST_F(ToggleAnswer, NoManifestAnswersAsAFreshLook) {
  write_file(mods / "velkaro.beta_1.0.mtmod", "beta");
  write_file(mods / "velkaro.gamma_1.0.mtmod", "gamma");
  expect_fresh_answers("no manifest", {{"gamma", false}, {"gamma", true}});
}


// Of two files of a component, a fresh look shows the one with a UTF-8 name even when the
// other is last in byte order; the manifest lists that one too.
TEST_F(ToggleAnswer, AUtf8NameWinsOverANamesakeThatIsNot) {
  write_file(state_dir / "manifest.ini", "[install]\r\nmodpack=2.4.0\r\n");
  for (const fs::path& folder : {mods, parked}) {
    write_file(folder / "velkaro.beta_1.0.mtmod", "beta");
    write_file(folder / "velkaro.beta_1.1\xff.mtmod", "beta, not UTF-8");
  }
  write_file(mods / "velkaro.gamma_1.0.mtmod", "gamma");
  expect_fresh_answers("two names", {{"gamma", false}, {"gamma", true}});
  const std::string written = read_file(state_dir / "manifest.ini");
  auto context = open_context(manager, std::nullopt);
  ASSERT_TRUE(context && sync_manifest(state_dir, context->client, *context->catalog));
  EXPECT_EQ(read_file(state_dir / "manifest.ini"), written);
}

// Names at NAME_MAX and names with bytes of every kind move under their own names.
TEST_F(ToggleAnswer, LongAndOddNamesMoveUnderTheirOwnNames) {
  write_file(state_dir / "manifest.ini", "[install]\r\nmodpack=2.4.0\r\n");
  const std::string longest = "velkaro.beta_" + std::string(NAME_MAX - 19, 'v') + ".mtmod";
  ASSERT_EQ(longest.size(), std::size_t{NAME_MAX});
  const std::vector<std::string> beta = {longest, "velkaro.beta_1 \n\t\\,=;[x]/"s.substr(0, 24) + ".mtmod",
                                         "velkaro.beta_\x01\x7f\xc0\xff.mtmod", "velkaro.beta_\xd0\xb2.mtmod",
                                         "VELKARO.BETA_2.0.mtmod", "velkaro.beta_.mtmod"};
  for (const auto& name : beta) write_file(mods / name, "bytes of " + name);
  write_file(mods / "velkaro.gamma_1.0.mtmod", "gamma");
  expect_fresh_answers("odd names", {{"beta", false}});
  for (const auto& name : beta) {
    EXPECT_EQ(read_file(parked / name), "bytes of " + name) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(mods / name))) << name;
  }
  expect_fresh_answers("odd names", {{"beta", true}});
  for (const auto& name : beta) EXPECT_EQ(read_file(mods / name), "bytes of " + name) << name;
  EXPECT_TRUE(fs::is_empty(parked));
}

// A FIFO, a link and a folder under package names: nothing blocks, a FIFO moves as it is,
// a link and a folder are no packages and stay where they are.
TEST_F(ToggleAnswer, PackagesThatAreNoRegularFiles) {
  write_file(state_dir / "manifest.ini", "[install]\r\nmodpack=2.4.0\r\n");
  write_file(mods / "velkaro.beta_1.0.mtmod", "beta");
  ASSERT_EQ(::mkfifo((mods / "velkaro.beta_1.1.mtmod").c_str(), 0644), 0);
  const fs::path outside = fixture->dir / "outside.mtmod";
  write_file(outside, "not ours");
  fs::create_symlink(outside, mods / "velkaro.beta_1.2.mtmod");
  fs::create_directories(mods / "velkaro.gamma_1.0.mtmod" / "inner");
  write_file(mods / "velkaro.gamma_0.9.mtmod", "gamma");
  expect_fresh_answers("not regular", {{"beta", false}, {"gamma", false}});
  EXPECT_EQ(fs::symlink_status(parked / "velkaro.beta_1.1.mtmod").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::read_symlink(mods / "velkaro.beta_1.2.mtmod"), outside);
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_TRUE(fs::is_directory(mods / "velkaro.gamma_1.0.mtmod" / "inner"));
  expect_fresh_answers("not regular", {{"beta", true}, {"gamma", true}});
  EXPECT_EQ(read_file(mods / "velkaro.beta_1.0.mtmod"), "beta");
  EXPECT_EQ(read_file(mods / "velkaro.gamma_0.9.mtmod"), "gamma");
}

// A manifest.ini that is no regular file, or too large to read: the toggle either answers
// as a fresh look does, or fails with a code before anything moves.
TEST_F(ToggleAnswer, AManifestThatIsNoReadableFile) {
  const fs::path manifest = state_dir / "manifest.ini";
  const fs::path elsewhere = fixture->dir / "elsewhere.ini";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    bool readable;
  };
  std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0); }, true},
      {"a link to a file", [&] {
         write_file(elsewhere, "[install]\r\nmodpack=9.9\r\n");
         fs::create_symlink(elsewhere, manifest);
       }, true},
      {"a dangling link", [&] { fs::create_symlink(fixture->dir / "none.ini", manifest); }, true},
      {"over the read limit", [&] { write_file(manifest, "[install]\r\ninstaller=" + std::string(5 << 20, 'x')); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(mods);
    fs::remove_all(parked);
    fs::remove(manifest);
    write_file(mods / "velkaro.beta_1.0.mtmod", "beta");
    fs::create_directories(state_dir);
    c.arrange();
    if (c.readable) {
      expect_fresh_answers(c.what, {{"beta", false}, {"beta", true}});
      EXPECT_EQ(fs::symlink_status(manifest).type(), fs::file_type::regular) << c.what;
    } else {
      auto answer = toggle("beta", false);
      EXPECT_FALSE(answer.ok) << c.what;
      EXPECT_EQ(answer.value["code"], "io") << c.what << ": " << answer.value;
      EXPECT_EQ(read_file(mods / "velkaro.beta_1.0.mtmod"), "beta") << c.what;
    }
    if (c.what == "a link to a file") {
      EXPECT_EQ(read_file(elsewhere), "[install]\r\nmodpack=9.9\r\n");
    }
  }
  // A folder in its place: the toggle cannot write it and says so; no package is lost.
  fs::remove(manifest);
  fs::create_directories(manifest / "inner");
  auto answer = toggle("beta", false);
  EXPECT_FALSE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.contains("code")) << answer.value;
  EXPECT_TRUE(fs::is_directory(manifest / "inner"));
  EXPECT_EQ(read_file(fs::exists(mods / "velkaro.beta_1.0.mtmod") ? mods / "velkaro.beta_1.0.mtmod"
                                                                   : parked / "velkaro.beta_1.0.mtmod"),
            "beta");
}

// A manifest read as UTF-8 near its read limit is written as UTF-16, twice as long: it
// must not be written so that no command can read it again; the toggle is then undone.
TEST_F(ToggleAnswer, AManifestIsNeverWrittenPastWhatCanBeReadBack) {
  const fs::path manifest = state_dir / "manifest.ini";
  const std::string bytes = "[install]\r\nmodpack=2.4.0\r\ninstaller=" + std::string(3 << 20, 'x') + "\r\n";
  write_file(manifest, bytes);
  write_file(mods / "velkaro.beta_1.0.mtmod", "beta");
  write_file(mods / "velkaro.gamma_1.0.mtmod", "gamma");
  auto answer = toggle("gamma", false);
  EXPECT_EQ(answer.value["code"], "io") << answer.value;
  EXPECT_EQ(read_file(manifest), bytes);
  auto look = fresh();
  ASSERT_TRUE(look.ok) << look.value;
  EXPECT_EQ(look.value["components"][1]["state"], "enabled") << look.value;
  EXPECT_EQ(read_file(mods / "velkaro.gamma_1.0.mtmod"), "gamma");
}

}  // namespace
}  // namespace velkaro

/*
 * Ties running processes to a client folder, first with real child processes and then with proc
 * trees built by hand. The live tests copy /bin/sleep under the name a game or Wine loader would
 * have, start it through LiveProcess, poll until the scan reports it, then stop it and expect the
 * answer to turn false at once. The other tests hand a ProcScanSource on a temporary folder to the
 * scan, or install it with set_process_source for ensure_game_not_running, which takes only the
 * client. The installed source outlives a test body, so it has to be set back to nullptr.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "clients/running_game.h"
#include "fixtures/game_client_fixture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A real process running the program with the given argv (argv[0] may be any text).
class LiveProcess {
 public:
  LiveProcess(const fs::path& program, std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The extra entries go in front of the inherited ones: with WINEPREFIX in both, a lookup that
    // takes the first match, as getenv commonly does, finds the test's value.
    std::vector<std::string> env = std::move(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Pointers are taken only once env is complete; a later emplace_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns its error and leaves the pid unspecified on failure, so -1 is put back
    // for stop() and the tests' pid checks.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~LiveProcess() { stop(); }
  pid_t pid() const { return pid_; }
  // The guard keeps kill away from -1, which would signal every process it may reach. waitpid
  // reaps the child, so no zombie entry is left for the next scan, and the reset makes the
  // destructor's second call do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The scan runs until it sees the program (the child may not have reached exec yet).
bool seen_within(const fs::path& folder, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_game_running_in(folder) == true) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(RunningGame, ANativeProgramInsideTheClient) {
  TempDir dir;
  fs::path client = dir / "Games" / "Tanki";
  fs::create_directories(client / "win64");
  // A copy, not a symlink: the system reports the resolved file as a process's executable, which
  // for a link would lie outside the client.
  fs::copy_file("/bin/sleep", client / "win64" / "Tanki.exe");
  // Tank is a leading part of Tanki, so comparing the paths as bare text would wrongly find the
  // game here too.
  fs::create_directories(dir / "Games" / "Tank");

  LiveProcess game(client / "win64" / "Tanki.exe", {"Tanki.exe", "30"});
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(seen_within(client, 5s));
  EXPECT_EQ(is_game_running_in(fs::path(client.native() + "/")), true);
  EXPECT_EQ(is_game_running_in(dir / "Games" / "Tank"), false);
  auto refused = ensure_game_not_running(client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::ClientRunning);
  EXPECT_EQ(refused.error().text(), "the game is running from " + client.native());

  game.stop();
  EXPECT_EQ(is_game_running_in(client), false);
  EXPECT_TRUE(ensure_game_not_running(client));
}

TEST(RunningGame, AProgramUnderWineByItsWindowsPath) {
  TempDir dir;
  test::WinePrefixFixture prefix(dir / "prefix");
  fs::path client = prefix.c_path("Games\\Tanki");
  fs::create_directories(client);
  // The loader keeps its own executable; the Windows program is argv[0].
  fs::create_directories(dir / "bin");
  fs::copy_file("/bin/sleep", dir / "bin" / "wine64-preloader");

  // The letter case differs from the folder Games/Tanki on purpose, and C: has to be mapped
  // through the WINEPREFIX of this very process.
  LiveProcess game(dir / "bin" / "wine64-preloader", {"C:\\GAMES\\tanki\\win64\\Tanki.exe", "30"},
                   {"WINEPREFIX=" + prefix.root().native()});
  ASSERT_GT(game.pid(), 0);
  EXPECT_TRUE(seen_within(client, 5s));
  EXPECT_EQ(is_game_running_in(prefix.c_path("Games\\Other")), false);
  game.stop();
  EXPECT_EQ(is_game_running_in(client), false);
}

TEST(RunningGame, ProcScanOfAProcFolder) {
  TempDir dir;
  fs::path client = dir / "Tanki";
  fs::create_directories(client);
  fs::path proc = dir / "proc";
  // Writes one proc entry; the link targets need not exist. Command lines are built with an
  // explicit length, such as 8 for bash, NUL, -l, NUL, because a plain literal would end at the
  // first NUL.
  auto process = [&](const char* pid, const char* exe, std::string cmdline, const fs::path& cwd) {
    fs::create_directories(proc / pid);
    if (exe != nullptr) fs::create_symlink(exe, proc / pid / "exe");
    test::write_file(proc / pid / "cmdline", cmdline);
    fs::create_symlink(cwd, proc / pid / "cwd");
  };
  // A native shell sitting in the client folder is not the game.
  process("10", "/bin/bash", std::string("bash\0-l\0", 8), client);
  // A process whose program cannot be read is left out.
  process("11", nullptr, std::string("Tanki.exe\0", 10), client);
  // An entry whose name is no process number must add nothing to the list.
  fs::create_directories(proc / "self");

  ProcScanSource source(proc);
  EXPECT_EQ(is_game_running_in(client, source), false);
  EXPECT_EQ(source.executable_paths().value(), (std::vector<fs::path>{"/bin/bash"}));

  // Wine started the game by a relative name in the client folder.
  process("12", "/usr/lib/wine/wine64", std::string("Tanki.exe\0", 10), client / "win64" / "..");
  // win64 is not created in this test, so the working directory reaches the client only by folding
  // the dots in its text, not by following the link.
  EXPECT_EQ(is_game_running_in(client, source), true);

  // An argument list that cannot be read whole names no program.
  process("13", "/usr/lib/wine/wine64", "", client);
  for (auto kind : test::kHostileFiles) {
    test::make_hostile_file(proc / "13" / "cmdline", kind);
    // Process 12 would still match by itself; without its argument list only 13 could make the
    // answer true. It is written back for the next round.
    fs::remove(proc / "12" / "cmdline");
    EXPECT_EQ(is_game_running_in(client, source), false) << test::hostile_name(kind);
    test::write_file(proc / "12" / "cmdline", std::string("Tanki.exe\0", 10));
  }
  EXPECT_EQ(is_game_running_in(client, source), true);

  // The process source the checks use can be replaced.
  set_process_source(std::make_shared<ProcScanSource>(proc));
  EXPECT_FALSE(ensure_game_not_running(client));
  set_process_source(nullptr);
  EXPECT_TRUE(ensure_game_not_running(client));
}

TEST(RunningGame, AProcessListThatCannotBeTakenIsAnError) {
  TempDir dir;
  fs::path client = dir / "Tanki";
  fs::create_directories(client);
  test::write_file(dir / "a-file", "");
  for (const fs::path& root : {dir / "missing", dir / "a-file"}) {
    auto listed = ProcScanSource(root).executable_paths();
    ASSERT_FALSE(listed) << root;
    EXPECT_EQ(error_code(listed.error()), ErrorCode::Io);
    EXPECT_NE(listed.error().text().find(root.native()), std::string::npos) << listed.error().text();
    set_process_source(std::make_shared<ProcScanSource>(root));
    auto refused = ensure_game_not_running(client);
    // Reset before the assertions, since a failing ASSERT leaves the test and would pass this
    // source on to later ones. The refusal itself shows that an unreadable process list does not
    // count as no game running.
    set_process_source(nullptr);
    ASSERT_FALSE(refused) << root;
    EXPECT_EQ(error_code(refused.error()), ErrorCode::Io);
  }
}

}  // namespace
}  // namespace velkaro

/*
 * Starts the release service program as a child and controls it through two pipes. The child's
 * standard output brings back its address line, and its standard input stays open for as long as
 * it should run. The constructor returns once the address is known; stop() closes the input,
 * waits, and kills the child if needed.
 */
#include "support/release_service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

namespace velkaro::test {

namespace fs = std::filesystem;

ReleaseKeyFiles make_release_keys(const fs::path& folder) {
  ChildOptions options;
  options.argv = {VELKARO_RELEASE_SERVICE_PATH, "--make-key", folder.string()};
  auto made = run_child(options);
  if (made.exit_status != 0) {
    std::fprintf(stderr, "release service --make-key failed: %s\n", made.err.c_str());
    std::abort();
  }
  return {folder / "release.key", folder / "release.pub"};
}

ReleaseServiceProcess::ReleaseServiceProcess(const fs::path& root, const fs::path& secret_key,
                                             const std::vector<std::string>& modes) {
  std::vector<std::string> args = {VELKARO_RELEASE_SERVICE_PATH, "--root", root.string(), "--secret-key",
                                   secret_key.string()};
  for (const auto& mode : modes) {
    args.push_back("--mode");
    args.push_back(mode);
  }
  // These pointers lead into the strings of args, so args must not change until the fork.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the pipes' original ends out of the new program; the dup2 copies lack the
  // flag and survive. A write end of its own input left in the child would keep that input from
  // ending.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    // Reached when execv fails; _exit skips the exit handlers copied from the test program.
    _exit(127);
  }
  close(in[0]);
  // With this end left open here, the read below would not see the end of output when the child
  // dies early.
  close(out[1]);
  stdin_fd_ = in[1];
  // This holds for the whole test process and stays in force after the object is gone.
  signal(SIGPIPE, SIG_IGN);

  // The one line it prints once listening; its stderr goes to the test's own.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the 10 s deadline is checked again even when nothing
    // arrives.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos || !line.starts_with("http://127.0.0.1:")) {
    // The destructor does not run when a constructor throws, so the child is ended and reaped
    // here.
    stop();
    throw std::runtime_error("the release service did not start: " + line);
  }
  url_ = line.substr(0, nl);
}

ReleaseServiceProcess::~ReleaseServiceProcess() { stop(); }

int ReleaseServiceProcess::stop() {
  // A repeated call, such as the destructor's after an explicit stop(), returns here.
  if (pid_ < 0) return -1;
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // done is still 0 after a kill, so that case gives -1, as does an end by a signal.
  return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velkaro::test

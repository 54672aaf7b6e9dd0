/*
 * Starts a program with its standard streams on pipes, feeds it input while gathering both
 * outputs, and reaps it for its exit status and peak memory. One poll loop does the feeding and
 * reading until both outputs end or the deadline passes. Splitting text into lines is a separate
 * helper.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velkaro::test {

ChildResult run_child(const ChildOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

  // Keyed by name, so an override replaces the inherited value. The split is at the first '=':
  // "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These point into env_strings and args, which must not change before execve.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The copies stay open across execve while the pipe ends themselves close; a child still
    // holding in[1] would never see its input end.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // There is no PATH search, so argv[0] has to be a path; a failed start shows as exit status
    // 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that closed its input now fails with EPIPE instead of killing the test;
  // this stays set for the whole process.
  signal(SIGPIPE, SIG_IGN);

  ChildResult result;
  std::string pending = options.input;
  std::size_t written = 0;
  // The next piece of input once the current one is written; false at the end.
  auto refill = [&] {
    while (written >= pending.size()) {
      if (!options.more_input) return false;
      pending = options.more_input();
      written = 0;
      if (pending.empty()) return false;
    }
    return true;
  };
  int in_fd = in[1];
  if (!refill()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; err_i = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    // An interrupted poll leaves revents at zero, so the pass moves no data and the deadline is
    // checked again.
    if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // A hang-up still leads to a read, since the pipe may hold unread bytes.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR) open = false;
    };
    drain(out_i, out[0], result.out, out_open);
    drain(err_i, err[0], result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, pending.data() + written, pending.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      bool failed = w < 0 && errno != EINTR && errno != EAGAIN;
      if (failed || !refill()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  rusage usage{};
  // A child ended by a signal, as after the timeout, keeps exit_status at -1.
  wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace velkaro::test

/*
 * Reads requests line by line from standard input, hands them to the dispatcher and writes answers
 * and events to standard output, one JSON object a line. Answers carry the request's id, since
 * they may come from tasks after later lines were read. Set-up failures end the run with 2 for a
 * bad release key option and 1 for the rest; the end of input waits for running tasks and gives 0.
 */
#include "host/host_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "host/line_protocol.h"
#include "log/log.h"
#include "platform/folders.h"
#include "releases/release_key_option.h"
#include "service/tasks.h"
#include "state/manager.h"

namespace velkaro {
namespace {

// The lock keeps a line and its newline together when tasks and the reading loop write at once.
// The flush matters because stdout to a pipe is fully buffered, and the other side would wait for
// its answer.
class LineWriter {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Holds references only, so the writer and the runner must outlive it. With no window here,
// showing it does nothing and a notification reports success.
class HostApp final : public AppHandle {
 public:
  HostApp(LineWriter& out, TaskRunner& runner) : out_(out), runner_(runner) {}

  Status emit(std::string_view event, const OrderedJson& payload) override {
    OrderedJson line = OrderedJson::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    auto text = dump_json(line);
    if (!text) return std::unexpected(text.error());
    out_.write(*text);
    return {};
  }
  void show_main_window() override {}
  Status notify(const std::string&, const std::string&) override { return {}; }
  void spawn(std::function<void()> task) override { runner_.spawn(std::move(task)); }

 private:
  LineWriter& out_;
  TaskRunner& runner_;
};

// The desktop program beside this host, for the autostart entry.
std::filesystem::path sibling_program() {
  // The link names the running binary whatever the working directory: /opt/a/host gives
  // /opt/a/velkaro-manager. If it cannot be read, the bare name is returned.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "velkaro-manager";
  return self.parent_path() / "velkaro-manager";
}

}  // namespace

int run_host(int argc, char** argv, std::optional<HttpTransportOverride> transport) {
  auto release_key = release_key_option(std::vector<std::string>(argv, argv + argc));
  if (!release_key) {
    std::fprintf(stderr, "%s\n", release_key.error().c_str());
    return 2;
  }
  auto roots = resolve_data_roots();
  if (!roots) {
    std::fprintf(stderr, "no application data folder: %s\n", roots.error().text().c_str());
    return 1;
  }
  // Needs the roots resolved above, as the log folder lies under the state root.
  init_logging({logs_dir(roots->state_root), false, false});

  ManagerOptions options;
  options.roots = *roots;
  options.program = sibling_program();
  options.transport = std::move(transport);
  // The outer value tells that the options parsed, the inner one that a key was given; without one
  // the default of the options stays.
  if (*release_key) options.release_public_key = **release_key;
  auto manager = build_manager(options);
  if (!manager) {
    std::fprintf(stderr, "error while running the Durnevaro manager: %s\n", manager.error().text().c_str());
    return 1;
  }

  log_info(log_target::kLib, "manager 0.1.0 started");
  // Declared outside the block so that it outlives the runner and the tasks that write to it.
  LineWriter out;
  {
    TaskRunner runner;
    HostApp app(out, runner);
    (*manager)->app = &app;
    Dispatcher dispatcher(**manager, runner);

    LineReader reader([](char* buffer, std::size_t size) -> std::ptrdiff_t {
      while (true) {
        ssize_t got = ::read(STDIN_FILENO, buffer, size);
        // A read interrupted by a signal is repeated, because the line reader takes a negative
        // result for the end of input.
        if (got >= 0 || errno != EINTR) return got;
      }
    });
    std::string line;
    while (true) {
      auto status = reader.next(line);
      if (status == LineReader::Status::End) break;
      if (status == LineReader::Status::TooLong) {
        out.write(too_long_line());
        continue;
      }
      auto taken = take_request(line);
      // A blank line gets no answer; a refused one already comes as a finished answer line.
      if (!taken) continue;
      if (!*taken) {
        out.write(taken->error());
        continue;
      }
      HostRequest& request = **taken;
      std::string id_text = std::move(request.id_text);
      // The callback copies the id, since it may run after this iteration has ended and its
      // request is gone.
      bool handled = dispatcher.dispatch_command(
          request.command, std::move(request.args),
          [&out, id_text](CommandAnswer answer) { out.write(answer_line(id_text, answer)); });
      if (!handled) out.write(answer_line(id_text, command_not_found(request.command)));
    }
    // Tasks may still emit through the app, so its pointer is cleared only once they are done.
    runner.wait_idle();
    (*manager)->app = nullptr;
  }
  shutdown_logging();
  return 0;
}

}  // namespace velkaro


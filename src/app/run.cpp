#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "framework/application.h"
#include "framework/context.h"
#include "framework/plugins.h"
#include "install/uninstall.h"
#include "log/log.h"
#include "platform/folders.h"
#include "releases/release_key_option.h"

namespace velkaro {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "build-context");
  try {
    job->context = build_app_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void stop(const std::string& message, int status = 101) {
  std::fprintf(stderr, "%s\n", message.c_str());
  shutdown_logging();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int uninstall_mods_mode(const char* state_root) {
  // No window, tray or plugin: the log goes to standard output only, for the uninstaller.
  init_logging({{}, true, false});
  int status = uninstall_mods(state_root);
  shutdown_logging();
  return status;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  auto roots = resolve_data_roots();
  if (!roots) stop("no application data folder: " + roots.error().text());

  // A key file that holds no key ends every mode, the uninstall too: a script that names
  // one meant something else.
  auto release_key = release_key_option(args);
  if (!release_key) {
    std::fprintf(stderr, "%s\n", release_key.error().c_str());
    return 2;
  }

  if (std::find(args.begin(), args.end(), "--uninstall-mods") != args.end()) {
    return uninstall_mods_mode(roots->state_root.c_str());
  }

  std::filesystem::path logs = logs_dir(roots->state_root);

  // The context is built on a thread of its own with an 8 MiB stack.
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStack) != 0 ||
      pthread_create(&thread, &attributes, build_context_thread, &job) != 0) {
    stop("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!job.context) stop("the generated context panicked during creation: " + job.failure);

  DesktopApp app(std::move(*job.context), args);
  app.add_plugin(single_instance_plugin());
  app.add_plugin(deep_link_plugin());
  app.add_plugin(log_plugin({logs, true, false}));
  app.add_plugin(autostart_plugin());
  app.add_plugin(notification_plugin());
  app.add_plugin(dialog_plugin());
  app.add_plugin(opener_plugin());
  app.add_plugin(process_plugin());
  app.add_plugin(updater_plugin());

  DataRoots data_roots = *roots;
  std::optional<std::string> key = *release_key;
  app.set_setup([data_roots, key](DesktopApp& a) { return setup_app(a, data_roots, key); });
  app.set_window_event_handler([&app](MainWindow& window, WindowEvent& event) { hide_on_close(app, window, event); });
  std::optional<Dispatcher> dispatcher;
  app.set_command_handler([&app, &dispatcher](std::string_view name, Json call_args, PageReply reply) {
    Manager* manager = app.manager();
    if (manager == nullptr) return false;
    if (!dispatcher) dispatcher.emplace(*manager, app.runner());
    return dispatcher->dispatch_command(name, std::move(call_args), std::move(reply));
  });
  app.set_second_instance_handler(
      [&app](std::vector<std::string> second, std::string cwd) { on_second_instance(app, second, cwd); });

  auto status = app.run();
  stop_background_check_loop();
  if (!status) stop("error while running the Durnevaro manager: " + status.error().text());
  // A later start only hands its arguments over; the running manager keeps its key.
  if (!app.started() && key) {
    std::fprintf(stderr, "%s: the running manager keeps the key it was started with\n",
                 std::string(kReleaseKeyOption).c_str());
  }
  // Tasks still running are not waited for: the program ends when it is told to.
  shutdown_logging();
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace velkaro

/*
 * Builds a Manager on a fixture's temporary folders and turns the dispatcher's callback into a
 * plain blocking call. The first build and a rebuild take their options from one helper, so both
 * see the same roots and autostart entry. A failed build is thrown as std::runtime_error with the
 * error's text.
 */
#include "support/test_manager.h"

#include <future>
#include <stdexcept>

namespace velkaro::test {

namespace {
ManagerOptions options_for(const TestManager& fixture, std::optional<HttpTransportOverride> transport) {
  ManagerOptions options;
  options.roots = {fixture.state_root(), fixture.roaming_root()};
  options.program = "/usr/bin/velkaro-manager";
  options.autostart_entry = fixture.autostart_entry();
  options.transport = std::move(transport);
  return options;
}
}  // namespace

std::unique_ptr<TestManager> make_test_manager(std::optional<HttpTransportOverride> transport) {
  auto fixture = std::make_unique<TestManager>();
  auto built = build_manager(options_for(*fixture, std::move(transport)));
  if (!built) throw std::runtime_error("build_manager: " + built.error().text());
  fixture->manager = std::move(*built);
  return fixture;
}

void rebuild_manager(TestManager& fixture) {
  // Copied out of the current Manager before that one is replaced, so that the rebuilt one keeps
  // the same transport.
  std::optional<HttpTransportOverride> transport = fixture.manager->release_http->config().transport;
  auto built = build_manager(options_for(fixture, transport));
  if (!built) throw std::runtime_error("build_manager: " + built.error().text());
  fixture.manager = std::move(*built);
}

CommandAnswer call_command(Manager& manager, std::string_view name, const Json& args) {
  TaskRunner runner;
  Dispatcher dispatcher(manager, runner);
  std::promise<CommandAnswer> answer;
  auto future = answer.get_future();
  // A false return goes straight to the not-found answer, because waiting on a promise that no
  // callback sets would block forever.
  if (!dispatcher.dispatch_command(name, args, [&](CommandAnswer a) { answer.set_value(std::move(a)); })) {
    return command_not_found(name);
  }
  return future.get();
}

ParsedAnswer call(Manager& manager, std::string_view name, const Json& args) {
  CommandAnswer a = call_command(manager, name, args);
  return {a.ok, Json::parse(a.json)};
}

}  // namespace velkaro::test

// A Manager on temporary data roots, and a way to run one command and wait for it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "commands/dispatcher.h"
#include "state/manager.h"
#include "support/temp_dir.h"

namespace velkaro::test {

struct TestManager {
  TempDir dir;
  std::unique_ptr<Manager> manager;

  std::filesystem::path state_root() const { return dir / "state"; }
  std::filesystem::path roaming_root() const { return dir / "roaming"; }
  std::filesystem::path autostart_entry() const { return dir / "autostart" / "ru.durnevaro.manager.desktop"; }
};

// State root <tmp>/state, roaming root <tmp>/roaming, the autostart entry under <tmp>/autostart.
// Settings are read from the roaming root as at start (write them before calling).
std::unique_ptr<TestManager> make_test_manager(std::optional<HttpTransportOverride> transport = std::nullopt);
// Rebuilds the Manager of an existing fixture (as a restart would), keeping its folders.
void rebuild_manager(TestManager& fixture);

// Dispatches one command and waits for its answer; an unknown name gives command_not_found.
CommandAnswer call_command(Manager& manager, std::string_view name, const Json& args = Json::object());
// The same, with the answer's JSON parsed.
struct ParsedAnswer {
  bool ok = false;
  Json value;
};
ParsedAnswer call(Manager& manager, std::string_view name, const Json& args = Json::object());

}  // namespace velkaro::test

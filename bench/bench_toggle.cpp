// Switching a component off and on again with set_component_enabled (the command's own
// work, its answer included; not the dispatcher's text round trip) against a bare
// rename loop that moves the same package files to the parked folder and back, with the
// running-game scans the command makes (one before it settles the client, one before it
// moves anything) around each way. Two
// workloads of 500 packages (the scales 1, 4 and 16 measure 500, 2,000 and 8,000): one
// component with that many package files, and a base component that every other one
// needs, so that switching it off parks all of them and switching on the one that needs
// them all brings them back.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "clients/client_state.h"
#include "clients/running_game.h"
#include "components/component_toggle.h"
#include "components/toggle_command.h"
#include "deploy/manifest.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/own_record.h"
#include "state/manager.h"
#include "state/open_client.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace {

namespace fs = std::filesystem;
namespace bench = velkaro::bench;
using velkaro::OrderedJson;

constexpr int kBasePackages = 500;
constexpr int kSmokePackages = 20;

struct Client {
  std::unique_ptr<velkaro::test::TestManager> fixture = velkaro::test::make_test_manager();
  fs::path folder = fixture->dir / "Tanki";
  fs::path mods = folder / "mods" / "1.36.0.1";
  fs::path parked = velkaro::client_state_dir(fixture->manager->state_root, folder) / "disabled";
  std::vector<std::string> files;

  explicit Client(const OrderedJson& components) {
    velkaro::test::write_client_folder(folder, {.version = "v.1.36.0.1 #1"});
    auto& manager = *fixture->manager;
    manager.settings.value.manual_clients = {folder};
    manager.settings.value.selected_client = folder;
    OrderedJson doc = velkaro::test::catalog_document("2.4.0");
    doc["components"] = components;
    velkaro::test::write_cached_catalog(manager.state_root, velkaro::test::catalog_text(doc));
  }

  void add_package(const std::string& name) {
    velkaro::test::write_file(mods / name, bench::filler_bytes(4096, files.size()));
    files.push_back(name);
  }

  void toggle(const std::string& id, bool enabled) {
    auto answer = velkaro::set_component_enabled(*fixture->manager, std::nullopt, id, enabled);
    if (!answer) bench::fail(fmt::format("set_component_enabled {} {}: {}", id, enabled, answer.error().text()));
  }

  void check_all_in(const fs::path& folder) const {
    for (const auto& name : files) {
      if (!fs::is_regular_file(folder / name)) bench::fail(fmt::format("{} is not in {}", name, folder.native()));
    }
  }

  // The same moves with nothing around them.
  void rename_all(const fs::path& from, const fs::path& to) const {
    for (const auto& name : files) {
      if (std::rename((from / name).c_str(), (to / name).c_str()) != 0) bench::fail("rename " + name);
    }
  }
  void rename_loop() const {
    rename_all(mods, parked);
    rename_all(parked, mods);
  }
  // The rename loop with the scans of the two commands.
  void scan() const {
    if (!velkaro::ensure_game_not_running(folder)) bench::fail("the game scan");
  }
  void scanned_rename_loop() const {
    scan();
    scan();
    rename_all(mods, parked);
    scan();
    scan();
    rename_all(parked, mods);
  }
};

// The command against the scanned rename loop, then its settling, listing and toggle_listed
// alone (no context, game check, download check or answer) against the bare one.
void measure(Client& client, int rounds, const std::string& off, const std::string& on, std::string_view work,
             const std::string& size) {
  // The parked folder exists before the reference's first rename, as after any toggle.
  client.toggle(off, false);
  client.check_all_in(client.parked);
  client.toggle(on, true);
  client.check_all_in(client.mods);
  auto command = bench::interleave(
      rounds, nullptr,
      [&] {
        client.toggle(off, false);
        client.toggle(on, true);
      },
      [&] { client.scanned_rename_loop(); });
  bench::print_row(work, size, command);
  auto context = velkaro::open_supported_context(*client.fixture->manager, std::nullopt);
  if (!context) bench::fail(context.error().text());
  auto core = bench::interleave(
      rounds, nullptr,
      [&] {
        if (!velkaro::test::toggle_on_own_record(*context, off, false) ||
            !velkaro::test::toggle_on_own_record(*context, on, true)) {
          bench::fail("toggle_on_own_record");
        }
      },
      [&] { client.rename_loop(); });
  client.check_all_in(client.mods);
  bench::print_row("  its toggle_listed", size, core);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  bench::print_header("toggle: set_component_enabled off and on against renaming the same files there and back");
  for (int scale : options.scales) {
    int count = scale == 0 ? kSmokePackages : kBasePackages * scale;
    {
      Client client(OrderedJson::array({velkaro::test::component_entry("big", "velkaro.big", "1.0"),
                                        velkaro::test::component_entry("other", "velkaro.other", "1.0")}));
      for (int i = 0; i < count; ++i) client.add_package(fmt::format("velkaro.big_1.{}.mtmod", i));
      measure(client, options.rounds, "big", "big", "one component", fmt::format("{} files", count));
    }
    {
      OrderedJson components = OrderedJson::array({velkaro::test::component_entry("base", "velkaro.base", "1.0")});
      OrderedJson all = OrderedJson::array();
      for (int i = 1; i < count - 1; ++i) {
        OrderedJson c = velkaro::test::component_entry(fmt::format("c{:05}", i), fmt::format("velkaro.c{:05}", i), "1.0");
        c["dependencies"] = {"base"};
        components.push_back(c);
        all.push_back(c["id"]);
      }
      OrderedJson top = velkaro::test::component_entry("top", "velkaro.top", "1.0");
      all.push_back("base");
      top["dependencies"] = all;
      components.push_back(top);
      Client client(components);
      for (const auto& c : components) client.add_package(c["file"].get<std::string>());
      measure(client, options.rounds, "base", "top", "a base and what needs it", fmt::format("{} components", count));
    }
  }
  return 0;
}

// The start-up removal of leftovers of interrupted writes, on data roots of growing
// size, against find(1) deleting the same names.
#include <fmt/format.h>

#include "bench_support.h"
#include "recovery/start_up.h"
#include "support/temp_dir.h"

namespace velkaro::bench {
namespace {

namespace fs = std::filesystem;

// Per client: parked packages, three snapshots of them, licence notices, the records.
void make_client(const fs::path& client) {
  for (int i = 0; i < 40; ++i) test::write_file(client / "disabled" / fmt::format("velkaro.c{}_1.mtmod", i), "p");
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < 40; ++i) {
      test::write_file(client / "backups" / fmt::format("2025010{}-030405", s) / "modpack" / fmt::format("p{}.mtmod", i),
                       "p");
    }
  }
  for (int i = 0; i < 10; ++i) test::write_file(client / "notices" / fmt::format("lib{}.mtmod", i) / "LICENSE", "l");
  test::write_file(client / "manifest.ini", "m");
  test::write_file(client / "client.ini", "c");
}

// Puts one empty leftover into each client folder and one into the roaming root, clients + 1 in
// total. It runs before every timed pass, because the pass before it has deleted them all.
void put_leftovers(const fs::path& state, const fs::path& roaming, int clients) {
  // The 16-digit hex name must match the one main passes to make_client, so that the leftover
  // lands among that client's files: client 10 is 000000000000000a in both.
  for (int c = 0; c < clients; ++c) test::write_file(state / "clients" / fmt::format("{:016x}", c) / ".tmpAb3xYz.vrk-tmp", "");
  test::write_file(roaming / "manager" / ".tmpQw9eRt.vrk-tmp", "");
}

}  // namespace
}  // namespace velkaro::bench

int main(int argc, char** argv) {
  using namespace velkaro::bench;
  Options options = parse_options(argc, argv);
  print_header("start-up leftovers");
  for (int scale : options.scales) {
    // Scale 0 gives 2 clients, scale 1 gives 8 and scale 16 gives 128.
    int clients = scale == 0 ? 2 : 8 * scale;
    Scratch scratch;
    fs::path state = scratch.path() / "state";
    fs::path roaming = scratch.path() / "roaming";
    for (int c = 0; c < clients; ++c) make_client(state / "clients" / fmt::format("{:016x}", c));
    for (int i = 0; i < 100; ++i) velkaro::test::write_file(state / "manager" / "previews" / fmt::format("{}.png", i), "i");
    velkaro::test::write_file(state / "manager" / "logs" / "manager.log", "log");
    velkaro::test::write_file(roaming / "manager" / "settings.json", "{}");

    std::size_t removed = 0;
    Timing timing = interleave(
        options.rounds, [&] { put_leftovers(state, roaming, clients); },
        [&] { removed = velkaro::recover_data_root(state) + velkaro::recover_data_root(roaming); },
        [&] {
          // The six question marks stand for the six characters between .tmp and .vrk-tmp, as in
          // Ab3xYz; a leftover name of another length in put_leftovers would escape find.
          if (!run_tool({"find", state.native(), roaming.native(), "-name", ".tmp??????.vrk-tmp", "-type", "f",
                         "-delete"})) {
            fail("find");
          }
        });
    // Each pass of ours overwrites removed, so this checks the last one: 8 clients must give 9,
    // one per client and one from the roaming root.
    if (removed != static_cast<std::size_t>(clients) + 1) fail(fmt::format("removed {} leftovers", removed));
    std::size_t files = static_cast<std::size_t>(clients) * 173 + 102;
    print_row("remove leftovers of both roots", fmt::format("{} clients, {} files", clients, files), timing);
  }
  return 0;
}

// Installing the mod pack from the test release service on loopback, through the
// headless host (install_modpack into a fresh client: every package downloaded and
// verified in memory, then staged and committed), against curl fetching the same files,
// sha256sum checking them and cp putting them into place.
//
// The base workload is 12.5 packages of 2 MiB (13 at 1x), so that 16x is 200 packages,
// 400 MiB. Beside the time: the host's peak resident memory (VmHWM) and its goal,
// 1.2 x the package bytes + 64 MiB.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "digest/checksum.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "json/json_io.h"
#include "support/child_process.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

namespace velkaro::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGame = "1.36.0.1";
constexpr double kBasePackages = 12.5;
constexpr std::size_t kSmokePackages = 4;
// The zip's own entries come on top of the filler: about 2 MiB a package.
constexpr std::size_t kFillerBytes = 2 * 1024 * 1024 - 512;

struct Workload {
  Scratch scratch;
  fs::path releases = scratch.path() / "releases";
  fs::path client = scratch.path() / "Tanki";
  fs::path state = scratch.path() / "state";
  fs::path downloads = scratch.path() / "downloads";
  fs::path sums = scratch.path() / "sums.txt";
  std::vector<std::string> ids;
  std::vector<std::string> files;
  std::uint64_t total_bytes = 0;
};

fs::path mods_of(const Workload& w) { return w.client / "mods" / kGame; }

test::ChildOptions host_options(const Workload& w, const test::ReleaseKeyFiles& keys, const std::string& url,
                                const std::string& cmd, const Json& args) {
  test::ChildOptions options;
  options.argv = {VELKARO_HOST_PATH, "--release-public-key", keys.public_key.string()};
  options.env = {{"VELKARO_STATE_ROOT", w.state.string()},
                 {"VELKARO_ROAMING_ROOT", (w.scratch.path() / "roaming").string()},
                 {"XDG_CONFIG_HOME", (w.scratch.path() / "config").string()},
                 {"XDG_DATA_HOME", (w.scratch.path() / "data").string()},
                 {"WINEPREFIX", (w.scratch.path() / "no-prefix").string()},
                 {"VELKARO_API_URL", url}};
  options.input = Json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
  options.timeout = std::chrono::minutes(5);
  return options;
}

// The host's one answer, which must be a success.
void expect_ok(const test::ChildResult& result, std::string_view what) {
  for (const auto& line : test::split_lines(result.out)) {
    Json answer = Json::parse(line, nullptr, false);
    if (answer.is_object() && answer.value("id", 0) == 1) {
      if (answer["ok"] == true) return;
      fail(fmt::format("{}: {}", what, answer.dump()));
    }
  }
  fail(fmt::format("{}: no answer ({})", what, result.err));
}

void measure(const Options& options, std::size_t count) {
  Workload w;
  test::ReleaseGame game{kGame, "2.4.0", "compatible", {}};
  for (std::size_t i = 0; i < count; ++i) {
    game.components.push_back({.id = fmt::format("c{:03}", i), .filler_bytes = kFillerBytes});
  }
  test::write_release_folder(w.releases, {game});
  std::string sums;
  for (const auto& c : game.components) {
    std::string file = test::release_package_file(c);
    fs::path package = w.releases / kGame / "packages" / file;
    w.total_bytes += fs::file_size(package);
    w.ids.push_back(c.id);
    w.files.push_back(file);
    sums += fmt::format("{}  {}\n", sha256_hex(test::read_file(package)), (w.downloads / file).native());
  }
  test::write_file(w.sums, sums);

  auto keys = test::make_release_keys(w.scratch.path() / "keys");
  test::ReleaseServiceProcess service(w.releases, keys.secret_key);
  test::write_client_folder(w.client, {.version = "v.1.36.0.1 #1"});
  // The catalog is cached once; each round installs into a client without packages.
  expect_ok(test::run_child(host_options(w, keys, service.url(), "prepare_install", {{"clientPath", w.client.native()}})),
            "prepare_install");

  Json request = {{"request", {{"clientPath", w.client.native()}, {"components", w.ids}}}};
  const test::ChildOptions install = host_options(w, keys, service.url(), "install_modpack", request);
  std::vector<std::string> curl = {"curl", "--silent", "--show-error", "--fail"};
  for (const auto& file : w.files) {
    curl.push_back("--output");
    curl.push_back((w.downloads / file).native());
    curl.push_back(fmt::format("{}/modpack/files/{}/packages/{}", service.url(), kGame, file));
  }
  std::vector<std::string> copy = {"cp"};
  for (const auto& file : w.files) copy.push_back((w.downloads / file).native());
  copy.push_back(mods_of(w).native());

  long peak_kib = 0;
  auto prepare = [&] {
    std::error_code ec;
    fs::remove_all(w.client / "mods", ec);
    fs::remove_all(w.state / "clients", ec);
    fs::remove_all(w.downloads, ec);
    fs::create_directories(w.downloads);
  };
  auto ours = [&] {
    auto result = test::run_child(install);
    expect_ok(result, "install_modpack");
    peak_kib = std::max(peak_kib, result.max_rss_kib);
  };
  auto reference = [&] {
    fs::create_directories(mods_of(w));
    if (!run_tool(curl)) fail("curl");
    if (!run_tool({"sha256sum", "--check", "--quiet", w.sums.native()})) fail("sha256sum");
    if (!run_tool(copy)) fail("cp");
  };
  Timing timing = interleave(options.rounds, prepare, ours, reference);

  const double mib = 1024.0 * 1024.0;
  const double package_mib = static_cast<double>(w.total_bytes) / mib;
  print_row("install_modpack vs curl + sha256sum + cp", fmt::format("{} pkgs {:.0f} MiB", count, package_mib), timing);
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  const double goal_mib = 1.2 * package_mib + 64.0;
  fmt::print("{:<44} {:>14} {:>12.0f} MiB peak (goal <= {:.0f} MiB){}\n", "  host memory (VmHWM)", "", peak_mib,
             goal_mib, peak_mib <= goal_mib ? "" : "  MISSED");
  std::fflush(stdout);
}

}  // namespace
}  // namespace velkaro::bench

int main(int argc, char** argv) {
  using namespace velkaro::bench;
  Options options = parse_options(argc, argv);
  print_header("Installing the mod pack from the release service (the host on loopback)");
  if (options.smoke) {
    measure(options, kSmokePackages);
    return 0;
  }
  for (int scale : options.scales) {
    measure(options, static_cast<std::size_t>(std::llround(kBasePackages * scale + 0.01)));
  }
  return 0;
}

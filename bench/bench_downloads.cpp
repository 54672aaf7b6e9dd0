// A release's packages downloaded from a loopback HTTP server with their SHA-256 checks
// (download_packages), against curl fetching the same files from the same server one
// after another into a scratch folder, then one sha256sum checking them all.
//
// The base is 50 packages of 2 MiB (16 x: 800 packages, 1.6 GiB held in memory at once);
// --smoke: 4 packages of 256 KiB.
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "digest/checksum.h"
#include "releases/release_downloads.h"
#include "support/test_manager.h"
#include "support/test_server.h"

using namespace velkaro;

namespace {

constexpr std::size_t kBasePackages = 50;
constexpr std::size_t kPackageBytes = 2 * 1024 * 1024;
constexpr std::size_t kSmokePackages = 4;
constexpr std::size_t kSmokeBytes = 256 * 1024;
// Packages take their bytes from this many distinct bodies, so that the server holds
// little while every file still differs from its neighbours.
constexpr std::size_t kDistinctBodies = 16;

struct Workload {
  Release release;
  std::set<std::string> selected;
  std::filesystem::path curl_config;
  std::filesystem::path sums;
  std::filesystem::path out_dir;
};

Workload build_workload(test::TestServer& server, const bench::Scratch& scratch, int scale) {
  std::size_t count = scale == 0 ? kSmokePackages : kBasePackages * static_cast<std::size_t>(scale);
  std::size_t size = scale == 0 ? kSmokeBytes : kPackageBytes;
  std::vector<std::shared_ptr<const std::string>> bodies;
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < kDistinctBodies; ++i) {
    bodies.push_back(std::make_shared<const std::string>(bench::filler_bytes(size, 1000 * scale + i)));
    digests.push_back(sha256_hex(*bodies.back()));
  }
  Workload w;
  w.out_dir = scratch.path() / "files";
  w.curl_config = scratch.path() / "curl.conf";
  w.sums = scratch.path() / "sums";
  std::ofstream config(w.curl_config);
  std::ofstream sums(w.sums);
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = fmt::format("velkaro.p{:04}", i);
    std::string path = fmt::format("/api/files/{}/{}.mtmod", scale, id);
    std::string url = server.base_url() + path;
    server.reply(path, test::TestReply::ok_shared(bodies[i % kDistinctBodies]));
    w.release.packages.push_back({id, id + ".mtmod", url, digests[i % kDistinctBodies], size});
    w.selected.insert(id);
    std::filesystem::path file = w.out_dir / (id + ".mtmod");
    config << "url = \"" << url << "\"\noutput = \"" << file.string() << "\"\n";
    sums << digests[i % kDistinctBodies] << "  " << file.string() << "\n";
  }
  if (!config || !sums) bench::fail("cannot write the curl configuration");
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = bench::parse_options(argc, argv);
  // Keep-alive, as any file server: both sides may reuse their connection.
  test::TestServer server(test::TestServer::Scheme::Http, 1'000'000);
  test::ScopedEnv api("VELKARO_API_URL", server.base_url() + "/api");
  auto fixture = test::make_test_manager();
  const Manager& manager = *fixture->manager;

  bench::print_header("downloads");
  for (int scale : options.scales) {
    bench::Scratch scratch;
    Workload w = build_workload(server, scratch, scale);
    auto prepare = [&] {
      std::filesystem::remove_all(w.out_dir);
      std::filesystem::create_directories(w.out_dir);
    };
    auto ours = [&] {
      auto got = download_packages(release_endpoint(manager), w.release, w.selected);
      if (!got) bench::fail(got.error().text());
      if (got->size() != w.release.packages.size()) bench::fail("not every package arrived");
    };
    auto reference = [&] {
      if (!bench::run_tool({"curl", "-q", "--silent", "--fail", "--config", w.curl_config.string()})) {
        bench::fail("curl failed");
      }
      if (!bench::run_tool({"sha256sum", "--quiet", "--check", w.sums.string()})) bench::fail("sha256sum failed");
    };
    auto timing = bench::interleave(options.rounds, prepare, ours, reference);
    std::size_t each = scale == 0 ? kSmokeBytes : kPackageBytes;
    bench::print_row(fmt::format("download_packages, {} KiB each", each / 1024),
                     fmt::format("{} packages", w.release.packages.size()), timing);
  }
  return 0;
}

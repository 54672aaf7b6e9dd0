// The conflict report over a mods folder of other authors' packages (each a zip with a
// meta.xml and a few files) against a bare loop that opens each package and reads its
// last 64 KiB, which is about what finding a zip directory costs. Base workload: 2,000
// packages, so the scales 1, 4 and 16 measure 2,000, 8,000 and 32,000.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "conflicts/conflict_report.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/zip_package_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bench = velkaro::bench;

constexpr int kBasePackages = 2000;
constexpr int kSmokePackages = 50;
constexpr std::size_t kTailBytes = 64 * 1024;

velkaro::Catalog bench_catalog() {
  velkaro::Catalog catalog;
  for (int i = 0; i < 40; ++i) {
    velkaro::CatalogComponent c;
    c.id = fmt::format("component{:02}", i);
    c.package_id = "velkaro." + c.id;
    c.version = "1.0";
    c.file = c.package_id + "_1.0.mtmod";
    c.category = "main";
    catalog.components.push_back(c);
  }
  catalog.owned_paths = {"gui/flash/velkaro", "scripts/client/gui/mods/mod_velkaro"};
  for (int i = 0; i < 8; ++i) {
    velkaro::ConflictRule rule;
    rule.id = fmt::format("rule{}", i);
    rule.patterns = {fmt::format("*crosshair{}*", i), fmt::format("other.mod{}_*", i)};
    rule.components = {"component00", "component01"};
    catalog.conflicts.push_back(rule);
  }
  return velkaro::catalog_or_default(std::move(catalog));
}

// A mod of another author: meta.xml, a few scripts and a texture.
void write_package(const fs::path& path, int i) {
  std::vector<velkaro::test::ZipEntry> entries{{"meta.xml", velkaro::test::meta_xml(fmt::format("other.mod{}", i))}};
  for (int e = 0; e < 8; ++e) {
    entries.push_back({fmt::format("res/scripts/client/gui/mods/mod_other{}_{}.pyc", i, e),
                       bench::filler_bytes(1500, static_cast<std::uint64_t>(i * 16 + e))});
  }
  entries.push_back({fmt::format("res/gui/maps/icons/other{}.dds", i),
                     bench::filler_bytes(12000, static_cast<std::uint64_t>(i)), false});
  velkaro::test::write_zip_package(path, entries);
}

// What finding each archive's directory costs at the least.
std::size_t read_tails(const std::vector<fs::path>& packages) {
  std::vector<char> buffer(kTailBytes);
  std::size_t total = 0;
  for (const auto& path : packages) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::fail("open " + path.native());
    struct stat st {};
    ::fstat(fd, &st);
    off_t start = st.st_size > static_cast<off_t>(kTailBytes) ? st.st_size - static_cast<off_t>(kTailBytes) : 0;
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), start);
    if (n < 0) bench::fail("read " + path.native());
    total += static_cast<std::size_t>(n);
    ::close(fd);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  bench::print_header("conflicts: get_conflicts against opening each package and reading its last 64 KiB");
  for (int scale : options.scales) {
    int count = scale == 0 ? kSmokePackages : kBasePackages * scale;
    bench::Scratch scratch;
    velkaro::test::write_client_folder(scratch.path() / "Tanki", {.version = "v.1.36.0.1 #1"});
    velkaro::ClientContext context;
    context.client = *velkaro::inspect_client(scratch.path() / "Tanki", velkaro::ClientSource::Manual);
    context.state_dir = scratch.path() / "state" / "clients" / "0123456789abcdef";
    context.catalog = std::make_shared<const velkaro::Catalog>(bench_catalog());
    // Two of the mod pack's components are on, so that the rules have something to name.
    for (const char* id : {"component00", "component01"}) {
      velkaro::test::write_file(context.client.mods_dir / fmt::format("velkaro.{}_1.0.mtmod", id), id);
    }
    std::vector<fs::path> packages;
    for (int i = 0; i < count; ++i) {
      packages.push_back(context.client.mods_dir / fmt::format("other.mod{}_1.{}.wotmod", i, i % 7));
      write_package(packages.back(), i);
    }
    auto timing = bench::interleave(
        options.rounds, nullptr,
        [&] {
          auto report = velkaro::scan_packages(context);
          if (!report) bench::fail("scan: " + report.error().text());
          if (!report->duplicates.empty() || report->foreign.size() != static_cast<std::size_t>(std::min(count, 8))) {
            bench::fail("the report is not the expected one");
          }
        },
        [&] {
          if (read_tails(packages) == 0) bench::fail("nothing read");
        });
    bench::print_row("get_conflicts", fmt::format("{} packages", count), timing);
  }
  return 0;
}

// Taking and restoring a snapshot of a client's mods folder against cp -a --reflink=auto
// of the same files, there and back. Base workload: 64 MiB in 125 packages, so the
// scales 1, 4 and 16 measure 1/16, 1/4 and the whole of 1 GiB in 2,000 packages.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "fixtures/own_record.h"
#include "fsx/fsx.h"
#include "platform/local_clock.h"
#include "snapshots/snapshot_restore.h"
#include "snapshots/snapshot_take.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bench = velkaro::bench;

constexpr std::size_t kBaseBytes = 64u * 1024 * 1024;
constexpr int kBasePackages = 125;
constexpr std::size_t kSmokeBytes = 2u * 1024 * 1024;
constexpr int kSmokePackages = 16;

// Package lengths spread around the mean, as real packages differ.
std::vector<std::size_t> package_sizes(std::size_t total, int count) {
  // Sizes run from half the mean to just under one and a half times it, and the last package takes
  // what is left, so the sum is exactly total. For 2 MiB in 16 packages the mean is 131,072:
  // package 1 gets 65,536 + 7,919 = 73,455 bytes and the last 282,617. The count must be positive
  // and total at least count, or a divisor is zero; the earlier sizes must not exceed total, as
  // the subtraction is unsigned.
  std::vector<std::size_t> sizes;
  std::size_t mean = total / static_cast<std::size_t>(count), used = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t size = i + 1 == count ? total - used : mean / 2 + (static_cast<std::size_t>(i) * 7919 % mean);
    sizes.push_back(size);
    used += size;
  }
  return sizes;
}

// Deletes what the folder holds but keeps the folder itself, which cp needs as an existing target.
void empty_folder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// Earlier rounds' writes reach the disk outside the timed work.
void settle() { ::sync(); }

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  bench::print_header("snapshots: taking and restoring against cp -a --reflink=auto of the same files");
  for (int scale : options.scales) {
    std::size_t total = scale == 0 ? kSmokeBytes : kBaseBytes * static_cast<std::size_t>(scale);
    int count = scale == 0 ? kSmokePackages : kBasePackages * scale;
    bench::Scratch scratch;
    velkaro::GameClient client;
    client.path = scratch.path() / "Tanki";
    client.mods_dir = client.path / "mods" / "1.36.0.1";
    client.res_mods_dir = client.path / "res_mods" / "1.36.0.1";
    fs::create_directories(client.mods_dir);
    auto sizes = package_sizes(total, count);
    for (int i = 0; i < count; ++i) {
      // The index is also the seed, so packages differ from each other yet are the same in every
      // run.
      velkaro::test::write_file(client.mods_dir / fmt::format("velkaro.package{:04}_1.0.mtmod", i),
                                bench::filler_bytes(sizes[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i)));
    }
    fs::path state_dir = scratch.path() / "state" / "clients" / "0123456789abcdef";
    velkaro::InstallManifest manifest;
    manifest.client = client.path;
    manifest.mods = client.mods_dir;
    manifest.modpack = "2.4.0";
    if (!velkaro::write_manifest(state_dir, manifest)) bench::fail("manifest");
    velkaro::Catalog catalog = velkaro::catalog_or_default(std::nullopt);
    fs::path copy = scratch.path() / "copy";
    std::string size = fmt::format("{} MiB in {} packages", total / (1024 * 1024), count);
    // Read once per scale: every snapshot of this scale is taken with the same time, from which
    // the id is derived further down.
    std::tm now = velkaro::local_clock()->now();
    const std::vector<fs::path> none;

    // Used both as the timed work and, after the timing, to take the snapshot that the restores
    // read.
    auto take = [&] {
      auto info = velkaro::test::snapshot_on_own_record({state_dir, client, catalog, none, now, true});
      if (!info) bench::fail("snapshot: " + info.error().text());
    };
    auto taken = bench::interleave(
        options.rounds,
        [&] {
          fs::remove_all(state_dir / "backups");
          // If copy still existed, cp would put the mods folder inside it instead of creating it
          // under that name. On the first round neither folder exists, which remove_all accepts.
          fs::remove_all(copy);
          settle();
        },
        take, [&] {
          if (!bench::run_tool({"cp", "-a", "--reflink=auto", client.mods_dir.native(), copy.native()})) {
            bench::fail("cp failed");
          }
        });
    bench::print_row("create_snapshot_files", size, taken);

    // The prepare step before the reference deletes the backups, so after the last round there may
    // be no snapshot left. One is taken afresh here, and it stays in place for all restore rounds.
    fs::remove_all(state_dir / "backups");
    take();
    std::string id = velkaro::snapshot_id_of(now);
    fs::path packages = state_dir / "backups" / id / "modpack";
    auto restored = bench::interleave(
        options.rounds,
        [&] {
          // Both sides start from an empty mods folder, so neither overwrites or skips files the
          // other left. From here on the snapshot is the only source of the packages.
          empty_folder(client.mods_dir);
          settle();
        },
        [&] {
          auto info = velkaro::test::restore_on_own_record({state_dir, client, catalog, scratch.path() / "roaming", id});
          if (!info) bench::fail("restore: " + info.error().text());
          auto restored = velkaro::fsx::list_files(client.mods_dir);
          // Each restore must bring back every package; a partial one would otherwise pass as a
          // fast one. This inner restored is the file listing and hides the outer timing of the
          // same name.
          if (!restored || restored->size() != static_cast<std::size_t>(count)) {
            bench::fail("the restore missed packages");
          }
        },
        [&] {
          // The trailing dot makes cp copy the contents of modpack into the mods folder; without
          // it the files would end up in a modpack subfolder.
          if (!bench::run_tool({"cp", "-a", "--reflink=auto", (packages / ".").native(), client.mods_dir.native()})) {
            bench::fail("cp failed");
          }
        });
    bench::print_row("restore_snapshot_files", size, restored);
  }
  return 0;
}

// The cache scan behind scan_cache against du -sb on the same folders. Base workload:
// 50,000 files in the cache folders of two game profiles (in the Wine prefix's roaming
// folder) and of the client.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "clients/game_cache.h"

namespace {

namespace fs = std::filesystem;
namespace bench = velkaro::bench;

constexpr int kBaseFiles = 50000;
constexpr int kSmokeFiles = 500;

// fill spreads files into hashed subfolders as deep as depth says; depth 0 puts them straight into
// path.
struct CacheFolder {
  fs::path path;
  // Relative to the sum of the weights in build_world, not a percentage, so adding a folder
  // shrinks the share of the others.
  int weight;  // share of the files
  int depth;   // levels of hashed subfolders, as browser and web caches keep them
};

// A file of the given length without writing its bytes: the scan reads only metadata,
// and sparse files keep the large sizes off the disk.
void make_file(const fs::path& path, off_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, length) != 0) bench::fail(fmt::format("cannot make {}", path.native()));
  ::close(fd);
}

// Names carry the running index i, so they stay unique within the folder even where two buckets
// share a subfolder. The seed is passed by reference and runs on from folder to folder, which
// makes the sizes the same in every run.
void fill(const CacheFolder& folder, int files, unsigned& seed) {
  constexpr int kPerFolder = 120;
  for (int i = 0; i < files; ++i) {
    fs::path dir = folder.path;
    int bucket = i / kPerFolder;
    for (int level = 0; level < folder.depth; ++level) {
      // Level 0 takes the low eight bits of the bucket, level 1 the eight bits above the lowest
      // four. File 34,920 is in bucket 291 (0x123), so at depth 2 it goes to 23/12.
      dir /= fmt::format("{:02x}", (bucket >> (level * 4)) & 0xff);
    }
    // Only the first file of a bucket makes its folder; the other 119 rely on it, so the files
    // must be made in order.
    if (i % kPerFolder == 0) fs::create_directories(dir);
    seed = seed * 1103515245u + 12345u;
    // The unsigned seed wraps on overflow by definition; its bits 8 to 23 give a length of 0 to
    // 65,535 bytes.
    make_file(dir / fmt::format("f_{:06x}", i), static_cast<off_t>((seed >> 8) % 65536));
  }
}

struct World {
  fs::path profiles_root;
  velkaro::GameClient client;
  std::vector<std::string> folders;  // every cache folder, for du
};

World build_world(const fs::path& root, int total_files) {
  World world;
  fs::path prefix = root / "prefix";
  world.profiles_root = prefix / "drive_c" / "users" / "player" / "AppData" / "Roaming";
  world.client.path = prefix / "drive_c" / "Games" / "Tanki";
  std::vector<CacheFolder> folders;
  const std::pair<const char*, int> profile_caches[] = {
      {"web_cache", 20},         {"dossier_cache", 4},        {"custom_data", 2},
      {"account_caches", 2},     {"collections_cache", 3},    {"lobby_cdn_cache", 8},
      {"offers_cache", 2},       {"external_cache", 3},       {"clan_cache", 1},
      {"game_loading_cache_mt", 5}, {"profile/cef_cache/Cache", 25}, {"profile/cef_cache/Code Cache", 8},
      {"profile/cef_cache/GPUCache", 1},
  };
  for (const char* profile : {"MirTankov_ru", "MirTankov_ct"}) {
    fs::path dir = world.profiles_root / "Lesta" / profile;
    fs::create_directories(dir);
    // Not part of the file total: main demands an exact count, so the scan must leave this file
    // out.
    make_file(dir / "preferences.xml", 2048);
    for (auto [name, weight] : profile_caches) {
      folders.push_back({dir / name, weight, std::string_view(name).starts_with("profile/") ? 2 : 1});
    }
  }
  folders.push_back({world.client.path / "win64" / "Reports", 1, 0});
  folders.push_back({world.client.path / "win64" / "logs", 4, 0});

  int weights = 0;
  for (const auto& f : folders) weights += f.weight;
  unsigned seed = 7;
  int made = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The division rounds down, and the last folder takes what is left, so the counts add up to
    // total_files exactly. The weights sum to 173: of 50,000 files a web_cache gets 50,000 * 20 /
    // 173 = 5,780.
    int files = i + 1 == folders.size() ? total_files - made : total_files * folders[i].weight / weights;
    fs::create_directories(folders[i].path);
    fill(folders[i], files, seed);
    made += files;
    world.folders.push_back(folders[i].path.native());
  }
  return world;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  bench::print_header("game caches: the scan of scan_cache against du -sb on the same folders");
  for (int scale : options.scales) {
    int files = scale == 0 ? kSmokeFiles : kBaseFiles * scale;
    bench::Scratch scratch;
    World world = build_world(scratch.path(), files);
    // With -b du adds up apparent sizes, so the sparse files count with their full length although
    // they take up hardly any disk.
    std::vector<std::string> du{"du", "-sb"};
    du.insert(du.end(), world.folders.begin(), world.folders.end());

    auto timing = bench::interleave(
        options.rounds, nullptr,
        [&] {
          velkaro::CacheScan scan = velkaro::cache_targets(world.profiles_root, world.client);
          std::uint64_t counted = 0;
          for (const auto& t : scan.targets) counted += t.files;
          // Tested for equality, so a scan that counts too many files stops the benchmark as well.
          if (counted != static_cast<std::uint64_t>(files)) bench::fail("the scan missed files");
        },
        [&] {
          if (!bench::run_tool(du)) bench::fail("du failed");
        });
    bench::print_row("cache_targets", fmt::format("{} files", files), timing);
  }
  return 0;
}

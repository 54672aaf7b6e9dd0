// Installing packages: applying a release to a fresh client, staging with the commit,
// and the commit alone, each against bare loops that write the same files into a
// staging folder and rename them into place.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "catalog/catalog_parse.h"
#include "clients/game_client.h"
#include "deploy/apply.h"
#include "deploy/commit.h"
#include "deploy/staging.h"
#include "recovery/work_record.h"
#include "digest/checksum.h"
#include "fixtures/catalog_fixture.h"
#include "fixtures/client_state_fixture.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/own_record.h"

namespace velkaro::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBasePackages = 1000;
constexpr std::size_t kSmokePackages = 40;
constexpr std::size_t kMinSize = 4 * 1024;
constexpr std::size_t kMaxSize = 200 * 1024;

// A client folder, its client state folder, a catalog with one component per package
// and the packages, as the plan of a fresh installation and as staging items.
struct Workload {
  // Owned by the workload, so the folder lives as long as the paths in the other members that
  // point into it.
  Scratch scratch;
  fs::path reference_staging;
  ApplyPlan plan;
  std::vector<StagedPackage> items;
  std::size_t total_bytes = 0;
};

void build(Workload& w, std::size_t count) {
  const fs::path client_dir = w.scratch.path() / "Tanki";
  test::write_client_folder(client_dir);
  auto client = inspect_client(client_dir, ClientSource::Manual);
  if (!client) fail("the fixture client folder is not a client");
  w.plan.client = *client;
  w.plan.state_dir = test::ClientStateFixture(w.scratch.path() / "state", client_dir).dir();
  w.plan.release_version = "2025.1";
  // Inside the client folder, so that moving files into the mods folder stays on one file system;
  // rename fails across two.
  w.reference_staging = client_dir / "mods" / "staging";

  OrderedJson doc = test::catalog_document();
  doc["ownedPatterns"] = OrderedJson::array({"velkaro.*.mtmod"});
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = fmt::format("c{:05}", i);
    doc["components"].push_back(test::component_entry(id, "net.durnevaro." + id));
  }
  auto catalog = parse_catalog(test::catalog_text(doc));
  if (!catalog) fail(catalog.error().text());
  w.plan.catalog = std::move(*catalog);

  // Sizes spread evenly over 4-200 KiB, in a shuffled order.
  for (std::size_t i = 0; i < count; ++i) {
    const CatalogComponent& c = w.plan.catalog.components[i];
    // 7919 shares no factor with 1000, so any 1,000 packages in a row take each step from 0 to 999
    // once. The base workload therefore averages 102 KiB a package, about 100 MiB in all.
    std::size_t step = (i * 7919) % 1000;
    // Step 0 gives 4 KiB and step 999 exactly 200 KiB. Package 1 has step 919: 4,096 + 919 *
    // 200,704 / 999 = 188,727 bytes.
    std::size_t size = kMinSize + step * (kMaxSize - kMinSize) / 999;
    std::string bytes = filler_bytes(size, i + 1);
    w.total_bytes += size;
    // The digest has to be taken here, before the next statement moves the bytes away.
    ReleasePackage package{c.id, c.file, "https://cdn.durnevaro.ru/" + c.file, sha256_hex(bytes), size};
    w.plan.packages.push_back({std::move(package), std::move(bytes)});
  }
  // A loop of its own, run once packages has stopped growing, so that no element moves after an
  // item was made from it.
  for (const auto& p : w.plan.packages) {
    w.items.push_back({w.plan.client.mods_dir, p.package.file, p.bytes, p.package.sha256});
  }
}

// Puts the client back to having no packages. The state folder is made again, empty, but the mods
// folder stays missing: the reference creates it itself, and the measured code has to cope without
// it. Errors are dropped here; a leftover shows up, if at all, in the checks of the rounds.
void clean(const Workload& w) {
  std::error_code ec;
  fs::remove_all(w.plan.client.mods_dir, ec);
  fs::remove_all(w.reference_staging, ec);
  fs::remove_all(w.plan.state_dir, ec);
  fs::create_directories(w.plan.state_dir, ec);
}

void write_plain(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(fmt::format("open {}", path.native()));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done. Empty content skips it
  // and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Counts the direct entries, subfolders included, without going down into them.
std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// Takes three timings over one workload, each narrower than the last: the whole apply, then
// staging with the commit, then the commit alone. The packages stay in memory throughout, so
// reading them from disk is in none of the times.
void measure(const Options& options, std::size_t count) {
  Workload w;
  build(w, count);
  std::string size = fmt::format("{} pkgs", count);
  std::string mib = fmt::format("{:.0f} MiB", static_cast<double>(w.total_bytes) / (1024 * 1024));

  const ApplyPlan& plan = w.plan;
  const fs::path& mods = plan.client.mods_dir;
  // The bare reference: every file into a staging folder, then each renamed into place.
  auto reference = [&] {
    fs::create_directories(w.reference_staging);
    fs::create_directories(mods);
    for (const auto& p : plan.packages) write_plain(w.reference_staging / p.package.file, p.bytes);
    for (const auto& p : plan.packages) {
      fs::path from = w.reference_staging / p.package.file;
      fs::path to = mods / p.package.file;
      if (::rename(from.c_str(), to.c_str()) != 0) fail("rename");
    }
  };

  Timing apply = interleave(
      options.rounds, [&] { clean(w); },
      [&] {
        auto applied = test::apply_on_own_record(plan);
        if (!applied || applied->ids.size() != count) fail(applied ? "apply_packages: wrong count" : applied.error().text());
      },
      reference);
  // Looks at what the last run left in place, so it has to come before the next interleave, whose
  // prepare step empties the folder.
  if (files_in(mods) != count) fail("a wrong number of files was placed");
  print_row(fmt::format("apply_packages, fresh client ({})", mib), size, apply);

  Timing stage_commit = interleave(
      options.rounds, [&] { clean(w); },
      [&] {
        // The same record goes through staging and commit and is finished last. Creating and
        // finishing it are inside the timed part here.
        recovery::WorkRecord record(plan.state_dir, plan.client.path);
        auto staged = stage_packages(w.items, record);
        if (!staged) fail(staged.error().text());
        auto placed = commit_staged(*staged, {}, record);
        if (!placed || placed->size() != count) fail(placed ? "commit_staged: wrong count" : placed.error().text());
        if (!record.finish()) fail("finish");
      },
      reference);
  print_row("stage_packages + commit_staged", size, stage_commit);

  // These two outlive the lambdas because the prepare step fills them and the timed sides use
  // them. The record is optional so that each round can replace it with a new one.
  std::vector<StagedFile> staged;
  std::optional<recovery::WorkRecord> record;
  // Either side uses up the staged files by renaming them, so the prepare step has to stage anew
  // before each of them. Staging and creating the record are thus left out of the time, while
  // finish is still in it.
  Timing commit = interleave(
      options.rounds,
      [&] {
        clean(w);
        record.emplace(plan.state_dir, plan.client.path);
        auto s = stage_packages(w.items, *record);
        if (!s) fail(s.error().text());
        staged = std::move(*s);
      },
      [&] {
        auto placed = commit_staged(staged, {}, *record);
        if (!placed || placed->size() != count) fail(placed ? "commit_staged: wrong count" : placed.error().text());
        if (!record->finish()) fail("finish");
      },
      [&] {
        // Bare renames that create no folder: those of the targets must already exist after
        // staging.
        for (const auto& f : staged) {
          if (::rename(f.staged.c_str(), f.target.c_str()) != 0) fail("rename");
        }
      });
  print_row("commit_staged alone", size, commit);
  clean(w);
}

}  // namespace
}  // namespace velkaro::bench

int main(int argc, char** argv) {
  using namespace velkaro::bench;
  Options options = parse_options(argc, argv);
  print_header("install: staging, commit, apply (reference: write into a staging folder, then rename)");
  for (int scale : options.scales) {
    // A scale of 0 stands for the smoke run, which uses the fixed small count instead of a
    // multiple of the base.
    measure(options, scale == 0 ? kSmokePackages : kBasePackages * static_cast<std::size_t>(scale));
  }
  return 0;
}

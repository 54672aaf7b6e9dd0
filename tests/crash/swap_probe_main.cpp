// velkaro-swap-probe: runs one primitive that no host command reaches in this form, so
// that a crash test can pause it at a chosen file call through the preloaded counter.
// It prints the answer as the host does: {"ok": true} or {"ok": false, "error": ...}.
//
//   velkaro-swap-probe remove PATH        fsx::remove_path(PATH)
//   velkaro-swap-probe apply-setup DIR    writes the installation that `apply` runs over
//   velkaro-swap-probe apply DIR          apply_packages over it: twelve packages, two of
//                                         them parked, replacing old ones in the mods
//                                         folder, the parked folder and another version's
//                                         mods folder that the manifest records
//   velkaro-swap-probe self-update PROGRAM  replace_executable(PROGRAM, "the new program")
//   velkaro-swap-probe start PROGRAM      what the desktop program's start does beside
//                                         PROGRAM: sweep_update_leftovers(PROGRAM)
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "clients/game_version.h"
#include "deploy/apply.h"
#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "framework_core/updater.h"
#include "fsx/pinned_folder.h"
#include "fixtures/own_record.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

constexpr int kPackages = 12;

std::string id_of(int i) { return "velkaro.c" + std::to_string(i); }

struct ApplyWorld {
  ApplyPlan plan;
  fs::path recorded;
  fs::path parked;
};

ApplyWorld apply_world(const fs::path& dir) {
  ApplyWorld w;
  w.plan.state_dir = dir / "state";
  w.plan.client.path = dir / "Tanki";
  w.plan.client.mods_dir = dir / "Tanki" / "mods" / "1.36.0.0";
  w.plan.client.version = *parse_game_version("1.36.0.0");
  w.plan.catalog.owned_patterns = {"velkaro.*.mtmod"};
  w.plan.parked_ids = {"velkaro.c0", "velkaro.c3"};
  w.recorded = dir / "Tanki" / "mods" / "1.35.0.0";
  w.parked = w.plan.state_dir / "disabled";
  for (int i = 0; i < kPackages; ++i) {
    const std::string id = id_of(i);
    CatalogComponent c;
    c.id = id;
    c.package_id = id;
    c.version = "2.0";
    c.file = id + "_2.0.mtmod";
    c.category = "visual";
    w.plan.catalog.components.push_back(c);
    const std::string bytes(20'000 + i, 'n');
    w.plan.packages.push_back({{id, c.file, "https://cdn.durnevaro.ru/" + id, sha256_hex(bytes), bytes.size()}, bytes});
  }
  return w;
}

// The old packages spread over the three folders, all recorded in the manifest.
Status set_up(const ApplyWorld& w) {
  InstallManifest old;
  for (int i = 0; i < kPackages; ++i) {
    const fs::path folder = i % 3 == 0 ? w.parked : i % 3 == 1 ? w.recorded : w.plan.client.mods_dir;
    test::write_file(folder / (id_of(i) + "_1.0.mtmod"), "old");
    old.files.push_back(w.recorded / (id_of(i) + "_1.0.mtmod"));
  }
  return write_manifest(w.plan.state_dir, old);
}

int answer(const Status& done) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = done.has_value();
  if (!done) out["error"] = serialize_app_error(done.error());
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace velkaro

int main(int argc, char** argv) {
  using namespace velkaro;
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const std::filesystem::path where = argv[2];
  if (mode == "remove") return answer(fsx::remove_path(where));
  if (mode == "apply-setup") return answer(set_up(apply_world(where)));
  if (mode == "self-update") return answer(replace_executable(where, "the new program"));
  if (mode == "start") return answer(sweep_update_leftovers(where));
  if (mode == "apply") {
    auto applied = test::apply_on_own_record(apply_world(where).plan);
    return answer(applied ? Status{} : Status(std::unexpected(applied.error())));
  }
  return 2;
}

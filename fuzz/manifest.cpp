// manifest.ini of a client state folder: tolerant reading, and what the writer makes of
// it reads back the same.
#include "deploy/manifest.h"
#include "fuzz_support.h"

using namespace velkaro;

namespace {

bool same_paths(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Native strings are compared because path equality goes by elements: "a//b" equals "a/b" as a
    // path, though the text differs.
    if (a[i].native() != b[i].native()) return false;
  }
  return true;
}

bool same_manifest(const InstallManifest& a, const InstallManifest& b) {
  // Dependencies and files are compared by position, so a writer that reordered them would fail
  // the check.
  if (a.dependencies.size() != b.dependencies.size()) return false;
  for (std::size_t i = 0; i < a.dependencies.size(); ++i) {
    const auto& x = a.dependencies[i];
    const auto& y = b.dependencies[i];
    if (x.id != y.id || x.file != y.file || x.sha256 != y.sha256 || x.user != y.user) return false;
  }
  return a.client.native() == b.client.native() && a.version == b.version && a.mods.native() == b.mods.native() &&
         a.installer == b.installer && a.modpack == b.modpack && a.date == b.date && a.components == b.components &&
         same_paths(a.files, b.files) && a.disabled == b.disabled && a.manager_version == b.manager_version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dir = fuzz::scratch_dir() / "state";
  fuzz::put_file(dir / kManifestFileName, fuzz::text_of(data, size));
  auto manifest = read_manifest(dir);
  if (!manifest) {
    // An I/O error is the one failure the reader may report; another variant breaks the invariant.
    FUZZ_CHECK(manifest.error().variant() == AppError::Variant::Io);
    return 0;
  }
  FUZZ_CHECK(manifest->has_value());
  // Writing replaces the fuzzed input in the same folder, so the next read sees the writer's
  // output. It is compared with the first reading, not with the input bytes, which need not be in
  // the writer's form.
  FUZZ_CHECK(write_manifest(dir, **manifest).has_value());
  auto again = read_manifest(dir);
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK(same_manifest(**manifest, **again));
  return 0;
}

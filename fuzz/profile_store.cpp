// profiles.json of a client, as the in-game window may leave it: loading a readable file
// never fails, keeps at most twelve profiles, and a save reads back as the same store.
#include "fuzz_support.h"
#include "profiles/profile_store.h"

using namespace velkaro;
using namespace velkaro::profiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  const auto& root = fuzz::scratch_dir();
  ProfileFiles files = profile_files_for(root / "client", root / "roaming");
  fuzz::put_file(files.folder / "profiles.json", text);
  fuzz::remove_file(files.copy_folder / "profiles.json");
  fuzz::remove_file(files.copy_folder / "saved_at.json");

  auto loaded = load_profile_store(files);
  FUZZ_CHECK(loaded.has_value());
  const ProfileStore& store = *loaded;
  FUZZ_CHECK(store.version == 1);
  FUZZ_CHECK(store.profiles.size() <= kMaxProfiles);
  if (store.active) FUZZ_CHECK(find_profile(store, *store.active).has_value());
  for (const Profile& profile : store.profiles) {
    FUZZ_CHECK(profile.data.config.is_object() && profile.data.components.is_object());
  }

  FUZZ_CHECK(save_profile_store(files, store).has_value());
  auto again = load_profile_store(files);
  FUZZ_CHECK(again && *again == store);
  auto written = write_profile_store_json(store);
  FUZZ_CHECK(written.has_value());
  auto value = parse_json_strict(*written);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(store_from_json(*value) == store);
  FUZZ_CHECK(profile_list(store)["profiles"].size() == store.profiles.size());
  return 0;
}

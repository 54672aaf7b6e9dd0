// settings.json: the strict read, both accepted forms, normalising and the round trip.
#include "fuzz_support.h"
#include "state/settings.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  if (auto value = parse_json_strict(text)) {
    if (auto read = settings_from_json(*value)) {
      // What is written reads back as the same settings.
      auto written = dump_json(settings_to_json(*read), 2);
      FUZZ_CHECK(written.has_value());
      auto again = parse_json_strict(*written);
      FUZZ_CHECK(again.has_value());
      auto reread = settings_from_json(*again);
      FUZZ_CHECK(reread.has_value());
      FUZZ_CHECK(*reread == *read);
    } else {
      FUZZ_CHECK(!read.error().empty());
    }
  }

  // The file as the program loads it: never fails, always normalised.
  const auto& root = fuzz::scratch_dir();
  fuzz::put_file(settings_path(root), text);
  ManagerSettings loaded = load_settings(root);
  ManagerSettings normalised = loaded;
  normalize_settings(normalised);
  FUZZ_CHECK(normalised == loaded);
  FUZZ_CHECK(allowed_check_interval(loaded.check_interval_minutes));
  return 0;
}

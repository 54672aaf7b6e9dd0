// Durable documents: two copies and their time-stamp indexes, the choice of the newer
// readable copy and the healing of the other. Input: main copy, second copy, main index,
// second index, separated by "=====" lines; an empty part is a missing file.
#include "durable/durable.h"
#include "fuzz_support.h"

using namespace velkaro;

namespace {

void place(const std::filesystem::path& path, std::string_view bytes) {
  if (bytes.empty()) {
    fuzz::remove_file(path);
  } else {
    fuzz::put_file(path, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(fuzz::text_of(data, size), 4);
  const auto& root = fuzz::scratch_dir();
  DurableFile doc{root / "main", root / "copy", "doc.json"};
  place(doc.folder / doc.name, parts[0]);
  place(doc.copy_folder / doc.name, parts[1]);
  place(doc.folder / kSavedAtIndexName, parts[2]);
  place(doc.copy_folder / kSavedAtIndexName, parts[3]);

  auto main = read_json_file(doc.folder / doc.name);
  auto copy = read_json_file(doc.copy_folder / doc.name);
  // The scratch files are all readable: no load fails here.
  auto loaded = load_durable(doc);
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(loaded->has_value() == (main.has_value() || copy.has_value()));
  if (!*loaded) return 0;
  FUZZ_CHECK((main && **loaded == *main) || (copy && **loaded == *copy));

  // The load healed the other copy: loading again gives the same document.
  auto again = load_durable(doc);
  FUZZ_CHECK(again && again->has_value());
  FUZZ_CHECK(dump_json(**again).value() == dump_json(**loaded).value());
  return 0;
}

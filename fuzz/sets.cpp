// Set codes, set files and the set library: every outside form a set arrives in. A code
// that decodes gives the same set again once written; a file that imports leaves a
// library that reads back; the library reader's verdict is the same on a second read.
#include "fuzz_support.h"
#include "sets/set_code.h"
#include "sets/set_files.h"
#include "sets/set_json.h"
#include "sets/set_library.h"

using namespace velkaro;
using namespace velkaro::sets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);

  if (auto payload = decode_set_code(text)) {
    FUZZ_CHECK(!payload->components.empty());
    auto again = decode_set_code(encode_set_code(payload->name, payload->components));
    FUZZ_CHECK(again.has_value() && again->name == payload->name && again->components == payload->components);
  } else {
    FUZZ_CHECK(error_code(payload.error()) == ErrorCode::SetCode);
  }

  if (auto payload = read_set_file(text)) FUZZ_CHECK(!payload->components.empty());

  if (auto document = parse_set_json(text)) {
    if (auto library = read_sets_value(*document, document->value)) {
      auto written = write_sets_json(normalize_sets_file(std::move(*library)));
      FUZZ_CHECK(written.has_value());
      auto reread = parse_set_json(*written);
      FUZZ_CHECK(reread.has_value() && read_sets_value(*reread, reread->value).has_value());
    }
  }

  // The import as a user's file would meet it: into an empty library, then read back.
  auto dir = fuzz::scratch_dir();
  auto library = dir / "sets.json";
  auto file = dir / "import.dvset";
  fuzz::remove_file(library);
  fuzz::put_file(file, text);
  if (import_set_file_into_library(library, file)) {
    auto read = read_sets_file(library);
    FUZZ_CHECK(read.has_value() && read->outcome == SetsRead::Outcome::Loaded);
  }
  return 0;
}

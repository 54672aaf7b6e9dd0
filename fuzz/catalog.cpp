// The component catalog (components.json): reading, validation and its page form.
#include "catalog/catalog_json.h"
#include "catalog/catalog_parse.h"
#include "fuzz_support.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto catalog = parse_catalog(text);
  // Leading byte-order marks do not count.
  auto marked = parse_catalog("\xEF\xBB\xBF" + std::string(text));
  FUZZ_CHECK(catalog.has_value() == marked.has_value());
  if (!catalog) {
    FUZZ_CHECK(!catalog.error().text().empty());
    FUZZ_CHECK(catalog.error().text() == marked.error().text());
    return 0;
  }
  // Whatever was accepted can be sent to the page.
  FUZZ_CHECK(dump_json(serialize_catalog(*catalog)).has_value());
  FUZZ_CHECK(dump_json(serialize_catalog(*catalog)).value() == dump_json(serialize_catalog(*marked)).value());
  return 0;
}

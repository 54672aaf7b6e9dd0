// Application links: the URL reader for "durnevaro:" links, the link kinds, the link
// facility's URL list and the program's arguments.
#include "fuzz_support.h"
#include "links/deep_link.h"
#include "links/link_url.h"
#include "text/utf8.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);

  if (auto url = parse_link_url(text)) {
    // Serializing is a fixed point: the written URL reads back as itself.
    std::string href = url->href();
    auto again = parse_link_url(href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == href);
  }

  if (auto link = parse_deep_link(text)) {
    FUZZ_CHECK(dump_json(deep_link_to_json(*link)).has_value());
    if (link->kind == DeepLink::Kind::Profile) FUZZ_CHECK(link->code.starts_with("DV1."));
    if (link->preset) FUZZ_CHECK(valid_preset_name(*link->preset) == link->preset);
  }

  if (auto preset = query_preset(text)) FUZZ_CHECK(is_valid_utf8(*preset));
  FUZZ_CHECK(is_valid_utf8(form_decode(text)));
  if (auto name = valid_preset_name(text)) FUZZ_CHECK(name->size() >= 1 && name->size() <= 32);

  // The same bytes as the link facility's payload and as the program's arguments.
  if (auto link = first_link_in_url_list(text)) FUZZ_CHECK(dump_json(deep_link_to_json(*link)).has_value());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    args.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (auto link = first_link_in_args(args)) FUZZ_CHECK(dump_json(deep_link_to_json(*link)).has_value());
  return 0;
}

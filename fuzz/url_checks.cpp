// The URL checks in front of the network and the desktop: the opener's allow-list, the
// reviewed download locations and the release side's redirect rule.
#include "framework_core/capability.h"
#include "fuzz_support.h"
#include "net/trusted_locations.h"
#include "net/url.h"
#include "text/utf8.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);

  // What the opener opens passes its own check unchanged.
  if (auto opened = allowed_open_url(text)) {
    FUZZ_CHECK(opened->starts_with("https://"));
    auto again = allowed_open_url(*opened);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *opened);
  }

  if (auto url = Url::parse(text)) {
    if (is_trusted_download_url(*url)) {
      FUZZ_CHECK(url->scheme() == "https" && !url->port() && !url->password());
      // No encoded dot and no backslash anywhere before the query, nor in the parsed path.
      std::string written = url->text();
      for (std::string part : {written.substr(0, written.find_first_of("?#")), url->path()}) {
        FUZZ_CHECK(part.find('\\') == std::string::npos);
        FUZZ_CHECK(ascii_lower(part).find("%2e") == std::string::npos);
      }
      // The text that was checked is the text fetched: reading it again decides the same.
      auto again = Url::parse(written);
      FUZZ_CHECK(again.has_value() && is_trusted_download_url(*again));
    }
  }

  for (std::string_view base : {std::string_view("https://api.durnevaro.ru/v1"), std::string_view("http://127.0.0.1:9")}) {
    if (!is_allowed_redirect(text, base)) continue;
    if (text.starts_with(base)) continue;
    auto url = Url::parse(text);
    FUZZ_CHECK(url.has_value() && url->scheme() == "https");
    std::string host = normalized_host(*url);
    FUZZ_CHECK(host == SERVICE_DOMAIN || host.ends_with(".durnevaro.ru"));
  }
  return 0;
}

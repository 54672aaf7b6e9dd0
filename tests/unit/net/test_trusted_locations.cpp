#include <gtest/gtest.h>

#include "net/trusted_locations.h"

namespace velkaro {
namespace {

TEST(TrustedLocationsTest, ReleaseSideUrls) {
  const std::string base = "http://127.0.0.1:8080/api";
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/api/files/a.mtmod", true},   // prefix rule, any scheme
      {"http://127.0.0.1:8080/api", false},                // the base itself
      {"http://127.0.0.1:8080/apiary/x", false},           // no "/" right after the base
      {"HTTP://127.0.0.1:8080/api/x", false},              // the prefix is case-sensitive
      {"https://durnevaro.ru/x", true},
      {"https://cdn.durnevaro.ru/x", true},
      {"https://a.b.c.durnevaro.ru/x", true},
      {"https://CDN.Durnevaro.RU./x", true},
      {"https://cdn.durnevaro.ru:8443/x", true},           // port plays no part
      {"https://user:pw@cdn.durnevaro.ru/x", true},
      {"http://cdn.durnevaro.ru/x", false},                // the host rule needs https
      {"https://evildurnevaro.ru/x", false},
      {"https://durnevaro.ru.evil.com/x", false},
      {"https://.durnevaro.ru/x", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_redirect(url, base), allowed) << url;
  EXPECT_TRUE(is_allowed_redirect("https://api.durnevaro.ru", "https://api.durnevaro.ru"));
  EXPECT_TRUE(is_allowed_redirect("not a url/", "not a url"));  // an unparsable URL by the prefix rule alone
}

TEST(TrustedLocationsTest, ReviewedLocations) {
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", true},
      {"https://GitHub.com./durnevaro/mod-libraries/releases/download/v1/lib.wotmod", true},
      {"https://github.com:443/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", true},
      {"https://github.com:8443/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", false},
      {"https://user@github.com/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", false},
      {"https://:pw@github.com/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", false},
      {"http://github.com/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", false},
      {"https://github.com/Durnevaro/mod-libraries/releases/download/v1/lib.wotmod", false},
      {"https://github.com/durnevaro/mod-libraries/releases/tag/v1", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download", false},
      {"https://raw.githubusercontent.com/durnevaro/mod-libraries/main/LICENSE", true},
      {"https://raw.githubusercontent.com/durnevaro/mod-libraries/main/LICENSE?x=1#y", true},
      {"https://gitlab.com/-/project/48215577/uploads/abc/lib.mtmod", true},
      {"https://gitlab.com/-/project/4821557/uploads/abc/lib.mtmod", false},
      {"https://gitlab.com/durnevaro/mod-mirror/-/raw/main/LICENSE", true},
      {"https://objects.githubusercontent.com/github-production-release-asset-2e65be/1/2", true},
      {"https://release-assets.githubusercontent.com/github-production-release-asset/1/2", true},
      {"https://example.com/durnevaro/mod-libraries/releases/download/v1/x", false},
      // Paths that could leave the reviewed prefix on the server's side.
      {"https://github.com/durnevaro/mod-libraries/releases/download/../../other/x", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download/%2e%2e/x", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download/%2E/x", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download/a\\..\\x", false},
      // Encoded separators: a server that decodes them before routing leaves the prefix.
      {"https://github.com/durnevaro/mod-libraries/releases/download/..%2f..%2fother/x", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download/v1%2F..%2F..%2Fx", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download/..%5c..%5cother", false},
      {"https://raw.githubusercontent.com/durnevaro/mod-libraries/main%5C..%5C..%5Cx", false},
      {"https://objects.githubusercontent.com/github-production-release-asset-2e65be/1%2f2", false},
      {"https://github.com/durnevaro/mod-libraries/releases/download/v1/lib%20x.wotmod", true},
      // One slash after the scheme still reads as a host; a "://" in the query must not
      // hide the path from the checks.
      {"https:/github.com/durnevaro/mod-libraries/releases/download/v1/lib.wotmod", true},
      {"https:/github.com/durnevaro/mod-libraries/releases/download/%2e%2e/other/x?a=http://z", false},
      {"https:/github.com/durnevaro/mod-libraries/releases/download/a\\..\\x?q=a://b", false},
  };
  for (const auto& [text, trusted] : cases) {
    auto url = Url::parse(text);
    bool result = url && is_trusted_download_url(*url);
    EXPECT_EQ(result, trusted) << text;
  }
  // Asset hosts serve only as redirect targets: they are not reviewed locations.
  auto asset = Url::parse("https://objects.githubusercontent.com/github-production-release-asset-2e65be/1/2");
  EXPECT_FALSE(matches_trusted_prefix(*asset, REVIEWED_DOWNLOAD_LOCATIONS));
}

}  // namespace
}  // namespace velkaro

// Application links: the accepted forms, the preset query and the preset names.
#include <gtest/gtest.h>

#include <string>

#include "links/deep_link.h"
#include "links/link_url.h"

namespace velkaro {
namespace {

// A default-constructed DeepLink stands for the open link, so this relies on the default kind.
DeepLink open_link() { return {}; }
DeepLink profile(std::string code) { return {DeepLink::Kind::Profile, std::move(code), std::nullopt}; }
DeepLink install(std::optional<std::string> preset) { return {DeepLink::Kind::Install, {}, std::move(preset)}; }

// An expected value of none means the text is no link at all. That differs from an install link
// whose preset is none, which is still accepted.
struct LinkCase {
  std::string url;
  std::optional<DeepLink> expected;
};

TEST(ParseDeepLink, LinkTable) {
  const LinkCase cases[] = {
      {"durnevaro://open", open_link()},
      {"durnevaro://open/", open_link()},
      {"durnevaro:///", open_link()},
      {"durnevaro:", open_link()},
      {"DURNEVARO://open", open_link()},
      {"  durnevaro://open\n", open_link()},
      {"durnevaro://open/x", std::nullopt},
      {"durnevaro://OPEN", std::nullopt},
      {"durnevaro://elsewhere", std::nullopt},
      {"durnevaro://profile/DV1.abc/", profile("DV1.abc")},
      {"durnevaro://profile/DV1.abc", profile("DV1.abc")},
      {"durnevaro://profile//DV1.a-b_c//", profile("DV1.a-b_c")},
      {"durnevaro://profile/DV1.", profile("DV1.")},
      {"durnevaro://profile/dv1.abc", std::nullopt},
      {"durnevaro://profile", std::nullopt},
      {"durnevaro://profile/", std::nullopt},
      {"durnevaro://open/DV1.abc", std::nullopt},
      // The code as the URL writes it: escapes stay, dot segments are resolved.
      {"durnevaro://profile/DV1.a%2Fb", profile("DV1.a%2Fb")},
      {"durnevaro://profile/DV1.a b", profile("DV1.a%20b")},
      {"durnevaro://profile/x/../DV1.k", profile("DV1.k")},
      {"durnevaro://install", install(std::nullopt)},
      {"durnevaro://install/", install(std::nullopt)},
      {"durnevaro://install?preset=light_2", install("light_2")},
      {"durnevaro://install?preset=Light", install(std::nullopt)},
      {"durnevaro://install?preset=", install(std::nullopt)},
      {"durnevaro://install?preset=" + std::string(33, 'a'), install(std::nullopt)},
      {"durnevaro://install?preset=" + std::string(32, 'a'), install(std::string(32, 'a'))},
      {"durnevaro://install?x=1&preset=a&preset=b", install("a")},
      {"durnevaro://install?preset=a%5Fb", install("a_b")},
      {"durnevaro://install?preset=a+b", install(std::nullopt)},
      {"durnevaro://install/x?preset=a", std::nullopt},
      {"https://open", std::nullopt},
      {"durnevaros://open", std::nullopt},
      {"/usr/bin/velkaro-manager", std::nullopt},
      {"--background", std::nullopt},
      {"durnevaro://op en", std::nullopt},
      {"durnevaro://open:99999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_deep_link(c.url), c.expected) << c.url;
  }
}

TEST(ParseDeepLink, LinksLongerThanTheLimitAreRefused) {
  std::string base = "durnevaro://install?preset=a&x=";
  // The filler goes into the unrelated member "x", so the length changes and the preset does not.
  // This link is exactly kMaxLinkBytes long, and one more byte makes it refused.
  std::string fits = base + std::string(kMaxLinkBytes - base.size(), 'y');
  EXPECT_EQ(parse_deep_link(fits), install("a"));
  EXPECT_EQ(parse_deep_link(fits + "y"), std::nullopt);
}

// The value is only decoded here, not judged as a name, so "x y" comes through. Names are decoded
// before they are compared, which makes "pre%73et" match, and a broken escape stays as written. A
// bare "preset" gives an empty value, which is not the same as none.
TEST(QueryPreset, FirstPresetMemberFormDecoded) {
  EXPECT_EQ(query_preset("preset=a&preset=b"), "a");
  EXPECT_EQ(query_preset("&&preset=%61%62"), "ab");
  EXPECT_EQ(query_preset("preset"), "");
  EXPECT_EQ(query_preset("pre%73et=x+y"), "x y");
  EXPECT_EQ(query_preset("preset=%zz"), "%zz");
  EXPECT_EQ(query_preset("presets=a&Preset=b"), std::nullopt);
  EXPECT_EQ(query_preset(""), std::nullopt);
}

TEST(ValidPresetName, LowerCaseLettersDigitsAndUnderscore) {
  EXPECT_EQ(valid_preset_name("a_1"), "a_1");
  // The empty name is refused as well, and so is a letter outside ASCII.
  for (const char* bad : {"", "A", "a-b", "a b", "ä", "a.b"}) EXPECT_EQ(valid_preset_name(bad), std::nullopt) << bad;
}

TEST(LinkUrl, NonSpecialSchemesKeepTheirHostAndResolveThePath) {
  // Shows each normalization at once: the scheme is lowered but the host keeps its capital, port
  // 080 becomes 80, "." vanishes, ".." takes "b" with it, and the space in the query turns into
  // %20.
  auto url = parse_link_url("Durnevaro://Host:080/a/./b/../c?q=1 2#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "durnevaro");
  EXPECT_EQ(url->host, "Host");
  EXPECT_EQ(url->port, "80");
  EXPECT_EQ(url->path, "/a/c");
  EXPECT_EQ(url->query, "q=1%202");
  EXPECT_EQ(url->href(), "durnevaro://Host:80/a/c?q=1%202#f");
  // Without a slash after the colon, "open" is an opaque path and not a host, so the link is
  // refused even though the bare "durnevaro:" counts as open.
  auto opaque = parse_link_url("durnevaro:open");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->path, "open");
  EXPECT_EQ(parse_deep_link(*opaque), std::nullopt);
  // A scheme has to begin with a letter.
  EXPECT_FALSE(parse_link_url("1abc://x"));
  EXPECT_FALSE(parse_link_url("no-colon"));
}

}  // namespace
}  // namespace velkaro

namespace velkaro {
namespace {

// Arguments are tried in order, and those that are no link, such as the program path, a switch or
// a web address, are passed over.
TEST(FirstLinkInArgs, FirstArgumentThatIsALinkTrimmed) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(first_link_in_args(Args{"/usr/bin/velkaro-manager", "--background", " durnevaro://open \n",
                                    "durnevaro://profile/DV1.x"}),
            open_link());
  EXPECT_EQ(first_link_in_args(Args{"/usr/bin/velkaro-manager", "https://durnevaro.ru", "durnevaro://profile/DV1.x"}),
            profile("DV1.x"));
  EXPECT_EQ(first_link_in_args(Args{"/usr/bin/velkaro-manager"}), std::nullopt);
  EXPECT_EQ(first_link_in_args(Args{}), std::nullopt);
  // Longer than the limit by the length of its prefix. It is skipped like any other argument that
  // is no link, and the search goes on to the next.
  std::string overlong = "durnevaro://install?preset=a&x=" + std::string(kMaxLinkBytes, 'y');
  EXPECT_EQ(first_link_in_args(Args{overlong, "durnevaro://install?preset=b"}), install("b"));
}

// The whole text has to be a JSON array of URL strings. URLs of other schemes are skipped, but one
// number or one string that is no URL voids the list, even when a good link stands before it.
TEST(FirstLinkInUrlList, OnlyWellFormedListsOfUrls) {
  EXPECT_EQ(first_link_in_url_list(R"( ["https://x.ru/", "durnevaro://open", "durnevaro://install"] )"), open_link());
  EXPECT_EQ(first_link_in_url_list(R"(["durnevaro://profile/DV1.q"])"), profile("DV1.q"));
  for (const char* ignored : {R"(["durnevaro://open", 5])", R"(["durnevaro://open", "not a url"])",
                              R"("durnevaro://open")", R"({"url":"durnevaro://open"})", R"(["https://x.ru/"])",
                              "[]", "", "[\"durnevaro://open\""}) {
    EXPECT_EQ(first_link_in_url_list(ignored), std::nullopt) << ignored;
  }
}

}  // namespace
}  // namespace velkaro

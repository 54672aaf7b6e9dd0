// URLs as the URL standard parses them, for schemes without special rules (such as
// "durnevaro"): the scheme lowered, an opaque host, the path with dot segments resolved
// and the characters outside each part's set percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

struct LinkUrl {
  std::string scheme;
  // None when the URL has no authority ("scheme:/x", "scheme:x"); "" for "scheme:///".
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::string userinfo;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialized URL.
  std::string href() const;
};

// None when the text is not an absolute URL.
std::optional<LinkUrl> parse_link_url(std::string_view text);

// application/x-www-form-urlencoded decoding of one name or value: "+" is a blank,
// percent escapes are decoded, invalid UTF-8 is replaced.
std::string form_decode(std::string_view text);

}  // namespace velkaro

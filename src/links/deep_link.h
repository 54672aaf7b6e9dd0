// An application link of the scheme "durnevaro", as the page receives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_io.h"
#include "links/link_url.h"

namespace velkaro {

struct DeepLink {
  enum class Kind { Open, Profile, Install };
  Kind kind = Kind::Open;
  std::string code;                   // Profile: the code as written, "DV1." included
  std::optional<std::string> preset;  // Install: a valid preset name, or none

  bool operator==(const DeepLink&) const = default;
};

// {"kind":"open"}, {"kind":"profile","code":...} or {"kind":"install","preset":... or null}.
OrderedJson deep_link_to_json(const DeepLink& link);

// Links longer than this are not links of this program.
inline constexpr std::size_t kMaxLinkBytes = 65536;

// open (durnevaro://open, durnevaro:///), profile/<DV1. code>, install?preset=<name>;
// none for every other URL.
std::optional<DeepLink> parse_deep_link(const LinkUrl& url);
// The text parsed as a URL first; none when it is none.
std::optional<DeepLink> parse_deep_link(std::string_view text);
// The first argument (the program path included) that is a link of this program, each
// trimmed of white space; arguments over the link limit are skipped.
std::optional<DeepLink> first_link_in_args(const std::vector<std::string>& args);
// The link facility's event payload: a JSON array of URL texts. None when it is no such
// array, when an element is not a URL, or when no element is a link of this program.
std::optional<DeepLink> first_link_in_url_list(std::string_view payload);
// The decoded value of the first query member named "preset".
std::optional<std::string> query_preset(std::string_view query);
// 1 to 32 bytes of lower-case ASCII letters, digits and "_".
std::optional<std::string> valid_preset_name(std::string_view name);

}  // namespace velkaro

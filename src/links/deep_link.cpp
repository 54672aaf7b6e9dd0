/*
 * Turns link text into one of three kinds of deep link and writes such a link as JSON. The readers
 * of arguments and of URL lists parse each candidate as a URL, then let the URL overload decide by
 * scheme, host and path; the first accepted link wins.
 */
#include "links/deep_link.h"

#include "text/utf8.h"

namespace velkaro {

OrderedJson deep_link_to_json(const DeepLink& link) {
  OrderedJson out = OrderedJson::object();
  switch (link.kind) {
    case DeepLink::Kind::Open:
      out["kind"] = "open";
      break;
    case DeepLink::Kind::Profile:
      out["kind"] = "profile";
      out["code"] = link.code;
      break;
    case DeepLink::Kind::Install:
      out["kind"] = "install";
      // The member is written even without a preset, as null.
      out["preset"] = link.preset ? OrderedJson(*link.preset) : OrderedJson(nullptr);
      break;
  }
  return out;
}

}  // namespace velkaro

namespace velkaro {

// Gives the first parameter named preset: in "a=1&preset=fast" the second piece starts at 4 and
// yields fast. A bare name without "=" yields an empty string, not nullopt.
std::optional<std::string> query_preset(std::string_view query) {
  std::size_t start = 0;
  // The start may equal the size, after a final "&" or in an empty query; the piece is then empty
  // and skipped.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string name = form_decode(piece.substr(0, eq));
      if (name == "preset") {
        return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// Accepts 1 to 32 bytes of a-z, 0-9 and underscore; capitals and non-ASCII bytes are refused, not
// converted.
std::optional<std::string> valid_preset_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

std::optional<DeepLink> parse_deep_link(const LinkUrl& url) {
  if (url.href().size() > kMaxLinkBytes) return std::nullopt;
  if (url.scheme != "durnevaro") return std::nullopt;
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view host = url.host ? std::string_view(*url.host) : std::string_view{};
  if (path.empty()) {
    if (host.empty() || host == "open") return DeepLink{};
    if (host == "install") {
      DeepLink link{DeepLink::Kind::Install, {}, std::nullopt};
      // An unacceptable preset is dropped, yet the link still counts as an install link.
      if (auto preset = query_preset(url.query.value_or(""))) link.preset = valid_preset_name(*preset);
      return link;
    }
    return std::nullopt;
  }
  if (host == "profile" && path.size() >= 4 && path.starts_with("DV1.")) {
    // The code keeps its DV1. prefix; outer slashes are already gone.
    return DeepLink{DeepLink::Kind::Profile, std::string(path), std::nullopt};
  }
  return std::nullopt;
}

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  auto url = parse_link_url(text);
  if (!url) return std::nullopt;
  return parse_deep_link(*url);
}

}  // namespace velkaro

namespace velkaro {

// Arguments that are too long, no URL or no deep link are passed over, so ordinary options may
// stand before the link.
std::optional<DeepLink> first_link_in_args(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.size() > kMaxLinkBytes) continue;
    auto url = parse_link_url(trim_white_space(arg));
    if (!url) continue;
    if (auto link = parse_deep_link(*url)) return link;
  }
  return std::nullopt;
}

std::optional<DeepLink> first_link_in_url_list(std::string_view payload) {
  auto value = parse_json_strict(trim_white_space(payload));
  if (!value || !value->is_array()) return std::nullopt;
  // The whole list is parsed before a link is chosen: one element that is no URL string voids it,
  // even after a good link.
  std::vector<LinkUrl> urls;
  for (const auto& element : *value) {
    if (!element.is_string()) return std::nullopt;
    auto url = parse_link_url(element.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    if (auto link = parse_deep_link(url)) return link;
  }
  return std::nullopt;
}

}  // namespace velkaro

/*
 * Splits a text into the parts of a LinkUrl and builds the text back from them. parse_link_url
 * cleans the input, cuts off scheme, fragment, query and authority in that order, and sends each
 * part through encode with its own character set. A path that starts with "/" also goes through
 * resolve_path; any other path stays opaque. One broken part makes the whole parse return none.
 * form_decode stands apart: it undoes form encoding for one name or value, and the parser does not
 * call it.
 */
#include "links/link_url.h"

#include <vector>

#include "text/utf8.h"

namespace velkaro {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// -1 marks a character that is no hex digit; form_decode relies on that to leave a malformed
// escape alone.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class EncodeSet { C0, Fragment, Query, Path, Userinfo };

// Control characters, DEL and bytes of 0x80 and up are in every set. "%" is in none, so an escape
// already in the text is kept and not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return false;
}

std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, because a negative char would make kHex[c >> 4] read before the table. Byte 0xE9
    // gives "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// A path that starts with "/": its segments with "." and ".." resolved.
std::string resolve_path(std::string_view text) {
  std::vector<std::string> segments;
  // Skips the leading "/", which the caller must have checked for.
  std::size_t start = 1;
  while (true) {
    auto slash = text.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view raw = text.substr(start, last ? std::string_view::npos : slash - start);
    std::string segment = encode(raw, EncodeSet::Path);
    if (is_double_dot(raw)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end still leaves a trailing slash: "/a/../b/." becomes "/b/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(raw)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

std::string LinkUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += *host;
    if (port) out += ":" + *port;
  } else if (path.starts_with("//")) {
    // Without a host, a path such as "//a" would be read back as an authority; "/." before it
    // keeps it a path, and resolve_path drops it again on parsing.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<LinkUrl> parse_link_url(std::string_view input) {
  // Leading and trailing C0 controls and blanks go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  LinkUrl url;
  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  while (colon < text.size() && text[colon] != ':') {
    char c = text[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == text.size()) return std::nullopt;
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // The fragment goes first, so a "?" after the "#" stays in it and starts no query.
  auto fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment = encode(rest.substr(fragment_at + 1), EncodeSet::Fragment);
    rest = rest.substr(0, fragment_at);
  }
  auto query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    url.query = encode(rest.substr(query_at + 1), EncodeSet::Query);
    rest = rest.substr(0, query_at);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    rest = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    // The last "@" ends the userinfo; earlier ones belong to it and are encoded as "%40".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.userinfo = encode(authority.substr(0, at), EncodeSet::Userinfo);
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (!host.starts_with('[')) {
      auto port_at = host.rfind(':');
      if (port_at != std::string_view::npos) {
        std::string_view port = host.substr(port_at + 1);
        host = host.substr(0, port_at);
        for (char c : port) {
          if (!is_digit(c)) return std::nullopt;
        }
        // Leading zeros are dropped: "00080" becomes "80" and "000" becomes "0". The length is
        // tested before std::stoul, which would throw on a number too long for it.
        std::size_t digits = port.find_first_not_of('0');
        std::string_view value = digits == std::string_view::npos ? "0" : port.substr(digits);
        if (value.size() > 5 || std::stoul(std::string(value)) > 65535) return std::nullopt;
        // A colon with nothing after it is accepted and leaves the port unset.
        if (!port.empty()) url.port = std::string(value);
      }
    } else if (!host.ends_with(']') || host.size() < 3) {
      return std::nullopt;
    }
    if (!host.starts_with('[')) {
      for (char c : host) {
        if (is_forbidden_host_char(c)) return std::nullopt;
      }
      if ((url.port || !url.userinfo.empty()) && host.empty()) return std::nullopt;
    }
    url.host = encode(host, EncodeSet::C0);
    if (!rest.empty()) url.path = resolve_path(rest);
  } else if (rest.starts_with('/')) {
    url.path = resolve_path(rest);
  } else {
    // An opaque path.
    url.path = encode(rest, EncodeSet::C0);
  }
  return url;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // An escaped plus, "%2B", takes the branch below and stays a plus.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is copied as it
      // is.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked only once all bytes are decoded, since one character may be spread over several
  // escapes, as in "%C3%A9".
  return utf8_lossy(out);
}

}  // namespace velkaro

/*
 * Works out a package's id from two sources: the text of a meta.xml and a file name. Both end in
 * lowercase through unicode_lower, so ids from either source can be compared directly. The XML
 * path is strict and gives none on doubt, while the file-name path gives a string for whatever
 * name it gets.
 */
#include "conflicts/package_id.h"

#include <algorithm>

#include <pugixml.hpp>

#include "catalog/ownership.h"
#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool is_blank_text_node(const pugi::xml_node& node) {
  return (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) && is_blank(node.value());
}

// trim_white_space without decoding the text when it is ASCII, as an id almost always is.
std::string trim_id_text(std::string_view text) {
  // One byte of 0x80 or above may belong to a Unicode white space character, so the whole text
  // then goes through trim_white_space.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return trim_white_space(text);
  }
  constexpr std::string_view kAsciiWhiteSpace = "\t\n\v\f\r ";
  auto first = text.find_first_not_of(kAsciiWhiteSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kAsciiWhiteSpace) + 1 - first));
}

std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::optional<std::string> meta_xml_id(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  while (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  pugi::xml_document document;
  // parse_ws_pcdata keeps text nodes of white space alone. In "<id> <b>x</b></id>" the first child
  // is therefore the blank text, and the id is refused as empty.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;
  auto parsed = document.load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  // One document: a single root element with nothing but white space beside it (read as a
  // fragment, so that text outside the root is kept and can be seen).
  std::size_t roots = 0;
  for (const auto& node : document.children()) {
    if (node.type() == pugi::node_element) {
      ++roots;
    } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) && !is_blank_text_node(node)) {
      return std::nullopt;
    }
  }
  // parse_fragment accepts input with no root or several, even empty input, so this count is what
  // turns those away.
  if (roots != 1) return std::nullopt;
  // find_node goes depth first in document order and tests the root element too. A nested "id"
  // that comes early wins over a later one nearer the root.
  pugi::xml_node id = document.find_node([](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && local_name(node.name()) == "id";
  });
  if (!id) return std::nullopt;
  pugi::xml_node text = id.first_child();
  if (!text || (text.type() != pugi::node_pcdata && text.type() != pugi::node_cdata)) return std::nullopt;
  std::string value = unicode_lower(trim_id_text(text.value()));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string package_id_from_file_name(std::string_view name) {
  std::string_view stem = name;
  if (auto extension = file_extension(name)) stem.remove_suffix(extension->size() + 1);
  std::string lower = unicode_lower(stem);
  auto underscore = lower.rfind('_');
  // The checks run left to right, so the digit is read only when a character follows the
  // underscore. "lib_1.2" becomes "lib", while "lib_extra", "_1" and "lib_1.2_beta" stay whole,
  // since only the last underscore counts.
  if (underscore != std::string::npos && underscore != 0 && underscore + 1 < lower.size() &&
      lower[underscore + 1] >= '0' && lower[underscore + 1] <= '9') {
    lower.resize(underscore);
  }
  return lower;
}

}  // namespace velkaro

#include "clients/xml_reading.h"

#include <system_error>

#include "fsx/fsx.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

bool is_xml_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<pugi::xml_document> parse_xml_text(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = std::make_unique<pugi::xml_document>();
  // White-space text must stay a node, or "the first child is character data" reads
  // wrong; comments and instructions must stay so that they count as a first child.
  // Fragment mode keeps text beside the root, which the check below refuses.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                     pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;
  pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result) return nullptr;
  // pugixml accepts several root elements and text beside the root; XML does not.
  int roots = 0;
  for (pugi::xml_node child = doc->first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_element: ++roots; break;
      case pugi::node_pcdata:
        if (!is_xml_space(child.value())) return nullptr;
        break;
      case pugi::node_cdata: return nullptr;
      default: break;
    }
  }
  if (roots != 1) return nullptr;
  return doc;
}

std::unique_ptr<pugi::xml_document> read_xml_file(const std::filesystem::path& path) {
  // The game's and the launcher's XML files are a few kilobytes; one past the limit is
  // unreadable like any other.
  auto bytes = fsx::read_file_bytes(path, fsx::kRecordReadLimit);
  if (!bytes) return nullptr;
  return parse_xml_text(whatwg_decode(*bytes));
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node first_element(const pugi::xml_node& root, std::string_view name) {
  // find_node walks the tree without recursion, so deep documents are safe.
  return root.find_node([name](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && local_name(node) == name;
  });
}

void for_each_element(const pugi::xml_node& root, std::string_view name,
                      const std::function<bool(const pugi::xml_node&)>& visit) {
  // Pre-order walk by sibling and parent links: no recursion, whatever the depth.
  pugi::xml_node node = root.first_child();
  while (node) {
    if (node.type() == pugi::node_element && local_name(node) == name && !visit(node)) return;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling() && node != root) node = node.parent();
    if (!node || node == root) return;
    node = node.next_sibling();
  }
}

pugi::xml_node first_child_element(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

std::optional<std::string> element_text(const pugi::xml_node& element) {
  if (!element) return std::nullopt;
  pugi::xml_node child = element.first_child();
  if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) return std::nullopt;
  // Adjacent text and CDATA sections form one run of character data.
  std::string text;
  for (; child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata);
       child = child.next_sibling()) {
    text += child.value();
  }
  std::string trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace velkaro

// Reading the game's and the launcher's XML files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace velkaro {

// A regular file (links followed) of at most fsx::kRecordReadLimit bytes, decoded by the
// WHATWG rules (a byte-order mark picks UTF-8 or UTF-16, else UTF-8), leading U+FEFF
// dropped, parsed as a well-formed document; none when the file cannot be read (a FIFO,
// a device, a longer file) or is not well-formed.
std::unique_ptr<pugi::xml_document> read_xml_file(const std::filesystem::path& path);
std::unique_ptr<pugi::xml_document> parse_xml_text(std::string_view text);

// The element name without a namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// The first element of that local name in document order, the root included.
pugi::xml_node first_element(const pugi::xml_node& root, std::string_view name);
// Calls `visit` for every element of that local name in document order until it
// returns false.
void for_each_element(const pugi::xml_node& root, std::string_view name,
                      const std::function<bool(const pugi::xml_node&)>& visit);
// The first direct child element of that local name.
pugi::xml_node first_child_element(const pugi::xml_node& parent, std::string_view name);
// The character data that is the element's first child, trimmed; none when the first
// child is something else or the trimmed text is empty.
std::optional<std::string> element_text(const pugi::xml_node& element);

}  // namespace velkaro

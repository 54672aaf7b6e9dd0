// A package's id: from the meta.xml of its archive, else from its file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkaro {

// The first element named "id" (any prefix) of the document, its first child's text
// trimmed and lowercased; none when the bytes are not UTF-8, do not parse as one XML
// document, or that text is missing or blank. Leading byte-order marks are skipped.
std::optional<std::string> meta_xml_id(std::string_view bytes);

// The file stem lowercased; cut before its last "_" when a digit follows that "_" and it
// is neither the first nor the last character.
std::string package_id_from_file_name(std::string_view name);

}  // namespace velkaro

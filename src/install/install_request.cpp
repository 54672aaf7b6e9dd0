/*
 * Turns a JSON value into an InstallRequest, or into the text of the first problem met. The object
 * form and the array form both go through read_value by position, so the key table, the switch and
 * the array order have to agree. What the input leaves out keeps the struct's default.
 */
#include "install/install_request.h"

#include <fmt/format.h>

namespace velkaro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallRequestName = "struct InstallRequest";
constexpr std::string_view kInstallRequestArray = "struct InstallRequest with 5 elements";

using Problem = std::optional<std::string>;

Problem read_client_path(const Json& value, InstallRequest& out) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return invalid_json_type(value, "a string");
  out.client_path = fs::path(value.get<std::string>());
  return std::nullopt;
}

template <class T>
Problem read_texts(const Json& value, std::vector<T>& out) {
  // A JSON null is refused here, unlike in read_client_path: an optional list may be left out, but
  // not given as null.
  if (!value.is_array()) return invalid_json_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return invalid_json_type(element, "a string");
    out.emplace_back(element.get<std::string>());
  }
  return std::nullopt;
}

// The readers of the five values in their order.
Problem read_value(std::size_t index, const Json& value, InstallRequest& out) {
  switch (index) {
    case 0:
      return read_client_path(value, out);
    case 1:
      return read_texts(value, out.components);
    case 2:
      return read_texts(value, out.remove_others);
    case 3:
      return read_json_flag(value, out.take_snapshot);
    default:
      return read_texts(value, out.excluded_dependencies);
  }
}

// The index of a key is its case number in read_value; a reorder here without the switch would
// read values into the wrong members.
constexpr std::string_view kKeys[] = {"clientPath", "components", "removeOthers", "takeSnapshot",
                                      "excludedDependencies"};

}  // namespace

std::expected<InstallRequest, std::string> read_install_request(const Json& value) {
  InstallRequest request;
  if (value.is_object()) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      auto it = value.find(std::string(kKeys[i]));
      if (it == value.end()) {
        // Index 1 is "components", the one key the object form cannot do without.
        if (i == 1) return std::unexpected("missing field `components`");
        continue;
      }
      if (auto problem = read_value(i, *it, request)) return std::unexpected(*problem);
    }
    return request;
  }
  if (value.is_array()) {
    // For example, [null, ["a"]] has size 2 and passes, with take_snapshot left true and the other
    // lists empty; sizes 1 and 6 are refused.
    if (value.size() < 2 || value.size() > std::size(kKeys)) {
      return std::unexpected(fmt::format("invalid length {}, expected {}", value.size(), kInstallRequestArray));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto problem = read_value(i, value[i], request)) return std::unexpected(*problem);
    }
    return request;
  }
  return std::unexpected(invalid_json_type(value, kInstallRequestName));
}

}  // namespace velkaro

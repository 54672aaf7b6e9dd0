// The request of install_modpack: which components to install into which client, which
// other authors' mods to remove, whether to take a snapshot, which libraries to leave out.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json_io.h"

namespace velkaro {

struct InstallRequest {
  // None: the selected client.
  std::optional<std::filesystem::path> client_path;
  std::vector<std::string> components;
  std::vector<std::filesystem::path> remove_others;
  bool take_snapshot = true;
  std::vector<std::string> excluded_dependencies;
};

// The object form (unknown keys skipped, "components" required) or the array form of
// the five values in that order (the first two required). The error is the reader's
// text, which the command layer reports as an argument error.
std::expected<InstallRequest, std::string> read_install_request(const Json& value);

}  // namespace velkaro

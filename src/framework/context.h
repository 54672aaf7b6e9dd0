// The application context: what the framework is built from, made once at start on a
// thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework_core/app_config.h"
#include "framework_core/asset_table.h"

namespace velkaro {

struct IconImage {
  int width = 0, height = 0;
  // Straight RGBA, row by row.
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name, version, description, package_name;
};

struct AppContext {
  WindowConfig window = kMainWindow;
  const AssetTable* assets = nullptr;
  // The policy form ('sha256-...') of the script the framework injects into every page.
  std::vector<std::string> global_script_hashes;
  // The default window icon, also the tray's; empty when it could not be drawn, with
  // the reason in icon_warning (logged once the log output runs).
  IconImage icon;
  std::string icon_warning;
  PackageInfo package;
  std::string link_scheme;
  // The updater's endpoint base: the built-in release service, never the override.
  std::string updater_base_url;
  std::string updater_public_key;
};

// The page bridge injected at document start.
const std::string& bridge_script();

AppContext build_app_context();

}  // namespace velkaro

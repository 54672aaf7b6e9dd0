// The installation view: what of the mod pack a client holds, read from disk each time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_state.h"
#include "clients/game_version.h"
#include "deploy/manifest.h"
#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

enum class ComponentState : std::uint8_t { Enabled = 0, Disabled = 1, Missing = 2 };

// "enabled", "disabled", "missing".
std::string_view component_state_name(ComponentState state);

struct InstalledComponent {
  std::string id;
  ComponentState state = ComponentState::Missing;
  std::optional<std::string> file;
  std::optional<std::string> version;
};

struct Installation {
  bool installed = false;
  std::filesystem::path client_path;
  GameVersion game_version;
  std::optional<std::string> manifest_game_version;
  std::filesystem::path mods_dir;
  std::optional<std::string> modpack_version;
  std::optional<std::string> installed_at;
  bool needs_migration = false;
  // Catalog components in catalog order, then ids the catalog lacks in byte order.
  std::vector<InstalledComponent> components;
};

// From manifest.ini, the owner indexes of the mods folder and of the parked folder, and
// the catalog. A manifest that cannot be read fails the view; missing folders do not.
Result<Installation> build_installation_view(const ClientContext& context);
// The same over the owner indexes of the two folders that the caller holds as they are
// now; only the manifest is read.
Result<Installation> build_installation_view(const ClientContext& context, const OwnerIndex& mods,
                                             const OwnerIndex& parked);
// The same just after the caller wrote the manifest: what it wrote stands for the file
// where the file read back would give the shown fields unchanged; else the file is read.
Result<Installation> build_installation_view(const ClientContext& context, const InstallManifest& written,
                                             const OwnerIndex& mods, const OwnerIndex& parked);

// {"installed", "clientPath", "gameVersion", "manifestGameVersion", "modsDir",
//  "modpackVersion", "installedAt", "needsMigration", "components": [{"id", "state",
//  "file", "version"}]}; a client path or mods folder that is not UTF-8 fails with the
// JSON error "path contains invalid UTF-8 characters".
Result<OrderedJson> serialize_installation(const Installation& installation);

}  // namespace velkaro

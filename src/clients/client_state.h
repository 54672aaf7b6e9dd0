// The client state folder, and a client with its state folder and cached catalog.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "clients/game_client.h"
#include "error/app_error.h"

namespace velkaro {

// A resolved client with its state folder and the cached catalog, shared with the cache
// and never changed (never null: an empty catalog unless one is given).
struct ClientContext {
  GameClient client;
  std::filesystem::path state_dir;
  std::shared_ptr<const Catalog> catalog = std::make_shared<const Catalog>();
};

// 16 lowercase hex digits: SHA-256 of the UTF-16LE path key of the client path.
std::string client_key(const std::filesystem::path& client_path);
// <state root>/clients/<client key>; touches nothing.
std::filesystem::path client_state_dir(const std::filesystem::path& state_root,
                                       const std::filesystem::path& client_path);

// <state root>/manager/removing: where the manager's removed trees go before they are
// deleted (fsx::remove_path_at_once).
std::filesystem::path removing_folder(const std::filesystem::path& state_root);
// The same for the state root that holds a client state folder.
std::filesystem::path removing_folder_of(const std::filesystem::path& state_dir);

// ReleaseUnavailable "no component catalog yet" without a usable cached catalog.
Result<ClientContext> load_client_context(const std::filesystem::path& state_root, GameClient client);

}  // namespace velkaro

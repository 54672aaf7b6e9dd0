/*
 * Ties each client to a state folder named after a hash of its path key, so spellings of a path
 * that share a key share their state. load_client_context pairs that folder with the cached
 * catalog, and fails when there is none.
 */
#include "clients/client_state.h"

#include <sodium.h>

#include "catalog/catalog_store.h"
#include "clients/client_choice.h"
#include "clients/path_key.h"
#include "fsx/root_folders.h"
#include "fsx/working_names.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

std::string client_key(const fs::path& client_path) {
  // A function-local static runs sodium_init once, even when several threads arrive together.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  std::string bytes = utf16le_bytes(utf8_to_utf16(path_key(client_path)));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // The high half of each byte comes first: 0xA7 becomes "a7".
  for (int i = 0; i < 8; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0x0F]);
  }
  return key;
}

fs::path client_state_dir(const fs::path& state_root, const fs::path& client_path) {
  return state_root / fsx::kClientsFolder / client_key(client_path);
}

fs::path removing_folder(const fs::path& state_root) { return state_root / fsx::kManagerFolder / fsx::kRemovingFolder; }

// Expects a folder as client_state_dir builds it; two parents up from there is the state root.
fs::path removing_folder_of(const fs::path& state_dir) {
  return removing_folder(state_dir.lexically_normal().parent_path().parent_path());
}

Result<ClientContext> load_client_context(const fs::path& state_root, GameClient client) {
  auto catalog = load_cached_shared_catalog(state_root);
  if (!catalog) return std::unexpected(new_coded_error(ErrorCode::ReleaseUnavailable, "no component catalog yet"));
  // Read client.path here, before client is moved from.
  fs::path state_dir = client_state_dir(state_root, client.path);
  return ClientContext{std::move(client), std::move(state_dir), std::move(catalog)};
}

}  // namespace velkaro

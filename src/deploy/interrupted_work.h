// What a changing operation on a client that was killed part-way left behind, settled by
// the next one: whatever has no replacement goes back under its name, whatever is
// superseded goes, and the only copy of anything is never deleted.
#pragma once

#include <filesystem>
#include <string_view>

#include "catalog/ownership.h"
#include "clients/game_client.h"
#include "deploy/manifest.h"
#include "error/app_error.h"

namespace velkaro {

// The suffix of a file a migration replaced, while the migration runs.
inline constexpr std::string_view kMigrationAsideSuffix = ".vrk-mig";

// The client's mod pack configuration folder: with `temporary_files`, the temporary
// files of atomic writes in it go; only a caller that holds the client folder's lock may
// ask for that, since another manager may have a write in flight there otherwise. A
// replacement of the folder that was killed is settled by its work record
// (fsx::settle_work_record), never by names. A folder outside the client is left alone.
Status settle_config_folder(const std::filesystem::path& client_folder, bool temporary_files);

// Everything of one client: the work record of a killed change first (it finishes or
// undoes exactly what that change began), then the temporary files of atomic writes in
// its configuration folder (only when the client folder's lock is free), a replacement
// of the parked folder, the staged and retired files of the mod pack's own packages in
// the mods folder, the parked folder and the manifest's older mods folder
// (clear_interrupted_commit), and the files a migration set aside in the mods folder
// ("<name>.vrk-mig": back when nothing holds the name, else superseded by the copy). Every
// operation that changes the client's packages runs it under the operation lock before
// it reads them; one that read the manifest before (the toggle) settles the record first.
Status settle_client(const GameClient& client, const std::filesystem::path& state_dir, const PackageMatcher& matcher);
// The same with the manifest that the caller read just before (null when there is none
// or it could not be read), for a command that reads it once.
Status settle_client(const GameClient& client, const std::filesystem::path& state_dir, const PackageMatcher& matcher,
                     const InstallManifest* recorded);

}  // namespace velkaro

// What a changing operation on a client that was killed part-way left, dealt with by the
// next one: its work record settled, which finishes or undoes exactly what that change
// began, then the atomic writer's temporary files swept from the mod pack's settings
// folder.
#pragma once

#include <filesystem>

#include "clients/game_client.h"
#include "error/app_error.h"
#include "recovery/work_record.h"

namespace velkaro {

// The temporary files that atomic writes left in the client's mod pack settings folder go
// (told by their identity, never by their name alone); only a caller that holds the
// client folder's lock may sweep them, since another manager may have a write in flight
// there otherwise. A folder outside the client, or one a link loop stands in for, is left
// alone.
Status sweep_temporary_files(const std::filesystem::path& client_folder);

// What a record that settling refuses (InvalidData: it cannot be read, and is kept aside
// by then) does to the caller: fails it, once, or is passed over, for the uninstall,
// which takes the mod pack out as the client's files stand whatever a record says.
enum class RefusedRecord { Fails, PassedOver };

// Everything of one client: the work record of a killed change settled, then the settings
// folder's temporary files swept (only when the client folder's lock is free). Every operation
// that changes the client runs it under the operation lock before it reads the client.
// An uninstall passes what it takes out (recovery::TakenOut): a change whose undo a
// lasting fault stops is taken over then, never failing it.
Status settle_client(const GameClient& client, const std::filesystem::path& state_dir,
                     RefusedRecord refused = RefusedRecord::Fails, const recovery::TakenOut& taken_out = {});
// The same for a caller that holds the client folder's lock itself.
Status settle_client(const GameClient& client, const std::filesystem::path& state_dir, bool folder_locked,
                     RefusedRecord refused = RefusedRecord::Fails, const recovery::TakenOut& taken_out = {});

}  // namespace velkaro

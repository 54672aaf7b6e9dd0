// The application commands: app_info here; reveal_path calls the folder opener
// (platform/folder_opener) and collect_logs the log archive (diagnostics/log_archive).
#pragma once

#include "json/json_io.h"

namespace velkaro {

struct Manager;

// {"version", "stateRoot", "roamingRoot", "logsDir", "apiUrl"}
OrderedJson app_info(const Manager& manager);

}  // namespace velkaro

// Telling the page and the user what an update check found: the event "patch-report"
// and desktop notifications in Russian or English.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "game_patch/patch_report.h"
#include "state/app_handle.h"
#include "state/language.h"
#include "updates/update_check.h"

namespace velkaro {

struct Manager;

inline constexpr std::string_view kPatchReportEvent = "patch-report";

// "Дурневаро" or "Durnevaro".
std::string_view notification_title(TextLanguage language);
// The short reason shown for a failed status.
std::string_view error_text(ErrorCode code, TextLanguage language);
// The body for a status; none for the kinds that notify nothing.
std::optional<std::string> notification_body(const PatchStatus& status, TextLanguage language);

// Emits "patch-report" with the current report after every run, then, when the setting
// allows, notifies the current report when it changed and every other report. Failures
// are logged; it never fails.
void publish_patch_report(AppHandle& app, const Manager& manager, const CheckOutcome& outcome);

// run_update_check, then publish_patch_report where an application runs.
CheckOutcome check_and_publish(Manager& manager);

}  // namespace velkaro

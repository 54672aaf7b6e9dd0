// Desktop notifications through the session's notification service (libnotify).
#pragma once

#include <string>

#include "error/app_error.h"

namespace velkaro {

// Shows one notification with a title and a body, no icon, sound or action. The
// notification library is set up on first use; a service that cannot be reached, or
// refuses the notification, is an Io error with its text.
Status show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace velkaro

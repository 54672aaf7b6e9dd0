// The framework's plugins, registered by the program in its fixed order.
#pragma once

#include <memory>

#include "framework/application.h"
#include "log/log.h"

namespace velkaro {

// A second start hands its arguments and working folder to the running instance.
std::unique_ptr<Plugin> single_instance_plugin();
// Registers the link scheme for the user and delivers the links of later starts.
std::unique_ptr<Plugin> deep_link_plugin();
// The log output; started when it is registered.
std::unique_ptr<Plugin> log_plugin(const LogOptions& options);
// Start at logon with "--background" (the entry itself is the Manager's, see autostart.h).
std::unique_ptr<Plugin> autostart_plugin();
std::unique_ptr<Plugin> notification_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> process_plugin();
// Also answers "resources": the handles of offered updates.
std::unique_ptr<Plugin> updater_plugin();

}  // namespace velkaro

// The desktop program's entry: data roots, plugins, handlers, context and event loop.
#pragma once

namespace velkaro {

// Returns the exit status; start-up failures end the process with their message.
int run(int argc, char** argv);

// "--uninstall-mods": removes the mod pack from every recorded client, then the process
// ends without a window. The exit status.
int uninstall_mods_mode(const char* state_root);

}  // namespace velkaro

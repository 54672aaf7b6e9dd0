// The folders that the manager makes in its data roots, named in one place so that the
// code that writes them, start-up's settling and the tests agree on them.
#pragma once

#include <string_view>

namespace velkaro::fsx {

// Of either root: the manager's own files (the cached catalog, logs, settings, sets,
// previews, and the removing folder of working_names.h).
inline constexpr std::string_view kManagerFolder = "manager";
// Of the state root: one client state folder for each client.
inline constexpr std::string_view kClientsFolder = "clients";
// Of a client state folder: the licence notices of the libraries installed.
inline constexpr std::string_view kNoticesFolder = "notices";

}  // namespace velkaro::fsx

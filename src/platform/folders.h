// The user's folders and preferences, as a Linux desktop defines them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.h"

namespace velkaro {

// $HOME, else the password database; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share (the local application data).
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME when absolute, else ~/.config (the roaming application data).
std::filesystem::path config_home();
std::optional<std::filesystem::path> config_home_opt();
// XDG_DESKTOP_DIR of user-dirs.dirs when it names an existing folder, else none.
std::optional<std::filesystem::path> desktop_dir();
// The first preferred UI language as a tag ("ru-RU", "en"), from $LANGUAGE, $LC_ALL,
// $LC_MESSAGES, $LANG; C and POSIX count as English; none when nothing is set.
std::optional<std::string> preferred_ui_language();

struct DataRoots {
  std::filesystem::path state_root;
  std::filesystem::path roaming_root;
  // Where the roaming root leads, every link on the way followed, when the roots were
  // named: a user's configuration folder may be a link, but a link that stands in the
  // root's place later leads elsewhere. Empty when it could not be told.
  std::filesystem::path roaming_real{};
};

// The path with every link on it followed and "." and ".." resolved, its missing end
// kept as named; empty when it cannot be told.
std::filesystem::path real_path_now(const std::filesystem::path& path);

// VELKARO_STATE_ROOT / VELKARO_ROAMING_ROOT when set (an empty value included), else the
// folder Durnevaro under the local and the roaming application data.
Result<DataRoots> resolve_data_roots();
// The local application data folder's Durnevaro, whatever VELKARO_STATE_ROOT says.
std::optional<std::filesystem::path> default_state_root();

std::filesystem::path logs_dir(const std::filesystem::path& state_root);

}  // namespace velkaro

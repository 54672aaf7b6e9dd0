// Registration of the program as the user's handler of its link scheme: a desktop entry
// in the user's applications folder and the default-handler line in mimeapps.list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace velkaro {

inline constexpr std::string_view kDesktopEntryName = "ru.durnevaro.manager.desktop";

struct UrlSchemeRegistration {
  // $XDG_DATA_HOME/applications/ru.durnevaro.manager.desktop
  std::filesystem::path entry_file;
  // $XDG_CONFIG_HOME/mimeapps.list
  std::filesystem::path mimeapps_file;
  std::filesystem::path program;
  std::string scheme;

  static UrlSchemeRegistration for_user(std::filesystem::path program, std::string scheme);

  // The desktop entry that starts the program with the link as its one argument; it is
  // kept out of the menus.
  std::string entry_text() const;
  // Writes the entry and the default handler, each only when it differs.
  Status apply() const;
};

}  // namespace velkaro

// Start at logon: an XDG autostart entry that runs the program with "--background".
#pragma once

#include <filesystem>
#include <string>

#include "error/app_error.h"

namespace velkaro {

class AutostartEntry {
 public:
  // The entry file and the program it starts.
  AutostartEntry(std::filesystem::path entry_file, std::filesystem::path program);

  // $XDG_CONFIG_HOME (else ~/.config) / autostart / ru.durnevaro.manager.desktop
  static std::filesystem::path default_entry_file();

  // Failures carry the facility's own text; callers wrap it in the Autostart code.
  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

  const std::filesystem::path& entry_file() const { return entry_file_; }
  // The entry's text, as enable writes it.
  std::string entry_text() const;

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path program_;
};

// The icon both desktop entries name: the program installs it into the user's hicolor
// icon theme under its application id.
inline constexpr std::string_view kAppIconName = "ru.durnevaro.manager";

// An argument quoted for the Exec key of a desktop entry.
std::string quote_exec_argument(std::string_view argument);

}  // namespace velkaro

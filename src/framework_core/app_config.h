// The configuration compiled into the desktop program: identity, the window "main", the
// page's security policy, the link scheme and the texts of the tray.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "state/language.h"

namespace velkaro {

inline constexpr std::string_view kProductName = "Durnevaro Manager";
inline constexpr std::string_view kMainBinaryName = "velkaro-manager";
inline constexpr std::string_view kAppIdentifier = "ru.durnevaro.manager";
inline constexpr std::string_view kPackageDescription = "Durnevaro modpack manager";
inline constexpr std::string_view kLinkScheme = "durnevaro";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Дурневаро — менеджер модпака";
  std::string_view entry = "/index.html";
  int width = 1120, height = 740;
  int min_width = 920, min_height = 620;
  // RGBA 14, 14, 16, 255.
  double background[4] = {14 / 255.0, 14 / 255.0, 16 / 255.0, 1.0};
  // The page is dark, and what GTK draws for the web view (a select's open list, the
  // file dialogs) follows the theme's dark variant to match it.
  bool dark_theme = true;
};
inline constexpr WindowConfig kMainWindow{};

// The page is served from app://localhost/ and previews from asset://localhost/; the
// commands travel through the web view's message handler, not over a connection.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The page's policy; the hashes of the scripts the framework injects are added to it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; media-src 'self' asset:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'";

// The policy with a script-src of 'self' and the given script hashes.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

struct TrayTexts {
  std::string_view open, check, quit, tooltip;
};

// Indexed by TextLanguage: Russian first.
inline constexpr std::array<TrayTexts, 2> kTrayTexts{{
    {"Открыть", "Проверить обновления", "Выход", "Дурневаро — менеджер модпака"},
    {"Open", "Check for updates", "Quit", "Durnevaro — modpack manager"},
}};

inline const TrayTexts& tray_texts(TextLanguage language) {
  return kTrayTexts[static_cast<std::size_t>(language)];
}

}  // namespace velkaro

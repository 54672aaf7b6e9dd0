// The languages the web view reports to the page (navigator.language). The page's "auto"
// reads them, the tray reads the locale variables: both are picked by one rule here so
// that the two never disagree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkaro {

// From the first preferred UI language (preferred_ui_language): the tag itself when the
// page's rule reads it as the tray does, else "ru" or "en" for the tray's language (so
// no language, or a tag the web view cannot take, still gives the tray's choice).
std::vector<std::string> web_view_languages(const std::optional<std::string>& preferred);

}  // namespace velkaro

// The program's icon: the page's logo (web/icons/ru.durnevaro.manager.svg, compiled in),
// installed into the user's hicolor icon theme under the application id, which the
// desktop entries and the tray name, and drawn for the window.
#pragma once

#include <filesystem>
#include <string_view>

#include "error/app_error.h"
#include "framework/context.h"

namespace velkaro {

std::string_view app_icon_svg();

// The icon at size × size pixels; fails where gdk-pixbuf has no SVG loader.
Result<IconImage> render_app_icon(int size);

// <data home>/icons/hicolor/scalable/apps/<id>.svg and <n>x<n>/apps/<id>.png for the
// usual sizes, each written only when it differs. The folder of the icon theme.
Result<std::filesystem::path> install_app_icon(const std::filesystem::path& data_home);

}  // namespace velkaro

// Showing a file in the desktop's file manager.
#pragma once

#include <filesystem>

#include "error/app_error.h"

namespace velkaro {

// Shows the item in the file manager (ShowItems over the session bus), else opens the
// folder that holds it; the item itself is never opened. InvalidPath when the path is not
// there or is no file path; an I/O error naming the folder when nothing could open it.
Status reveal_path(const std::filesystem::path& path);

}  // namespace velkaro

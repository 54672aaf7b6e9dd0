#include "recovery/step_folders.h"

#include <fmt/format.h>

#include "log/log.h"

namespace velkaro::recovery::detail {

namespace fs = std::filesystem;

Result<std::optional<fsx::PinnedFolder>> open_step_folder(const fs::path& folder, const fs::path& within) {
  auto opened = fsx::PinnedFolder::open(folder, within);
  if (opened) return std::optional<fsx::PinnedFolder>(std::move(*opened));
  if (is_missing(opened.error().sys_errno())) return std::optional<fsx::PinnedFolder>();
  // Elsewhere now (a link swapped in): nothing there is the change's, and nothing there
  // is followed, so the step has nothing to settle. Kept, it would block the client.
  if (error_code(opened.error()) == ErrorCode::InvalidPath) {
    log_warn(log_target::kInstall, fmt::format("settling passes over {}: {}", display_path(folder), opened.error().text()));
    return std::optional<fsx::PinnedFolder>();
  }
  return std::unexpected(opened.error());
}

}  // namespace velkaro::recovery::detail

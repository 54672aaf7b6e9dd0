/*
 * Turns the path of a preview request into an existing file, or the reason it is refused. The path
 * is decoded once and made absolute, then it and the scope root are both made canonical, so the
 * comparison sees the real folders behind links and "..".
 */
#include "framework_core/preview_scope.h"

#include "fsx/paths.h"
#include "fsx/root_folders.h"
#include "platform/folders.h"

namespace velkaro {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::filesystem::path> preview_scope_root() {
  auto root = default_state_root();
  if (!root) return std::nullopt;
  return *root / fsx::kManagerFolder / "previews";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without two hex digits after it the percent sign is kept; "%2F" gives 2 * 16 + 15 = 47, a
    // slash.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<std::filesystem::path, std::string> resolve_preview_file(const std::filesystem::path& scope_root,
                                                                       std::string_view url_path) {
  // "/%2Fhome" loses its first slash and decodes to "/home"; a plain "/home" becomes "home" and
  // gets the slash back below.
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  std::string decoded = percent_decode(url_path);
  // The path may also come unencoded, its own "/" then taken as the URL's.
  if (!decoded.starts_with('/')) decoded.insert(decoded.begin(), '/');
  // System calls read a path only up to its first NUL.
  if (decoded.find('\0') != std::string::npos) return std::unexpected("a NUL byte in the path");
  std::filesystem::path requested(decoded);
  std::error_code ec;
  auto root = std::filesystem::canonical(scope_root, ec);
  if (ec) return std::unexpected("no previews folder");
  auto file = std::filesystem::canonical(requested, ec);
  if (ec) return std::unexpected("no such file");
  if (!fsx::lies_strictly_within(file, root)) return std::unexpected("outside the previews folder");
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected("not a regular file");
  return file;
}

}  // namespace velkaro

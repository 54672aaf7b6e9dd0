/*
 * Builds sibling names, tells what stands at a path, compares paths by component and checks
 * package file names. append_to_file_name and the lies_within pair work on spelling alone and
 * never touch the disk. Of the functions that do look, is_directory and path_exists go through
 * through_held, while is_plain_file takes the path as given.
 */
#include "fsx/paths.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fsx/fsx_internal.h"
#include "fsx/pinned_folder.h"
#include "text/utf8.h"

namespace velkaro::fsx {
using namespace detail;

fs::path append_to_file_name(const fs::path& path, std::string_view suffix) {
  // The bytes of the name are kept as they are: replacing invalid UTF-8 would let two
  // different files share one sibling name.
  const std::string& s = path.native();
  // end moves back over trailing separators and "." components: "dir/f/./" shrinks to "dir/f", and
  // the suffix ".tmp" gives "dir/f.tmp".
  std::size_t end = s.size();
  for (;;) {
    while (end > 0 && s[end - 1] == '/') --end;
    // Only a whole "." component is dropped; the dot of "f." and the last one of ".." follow
    // another character and stay.
    if (end > 0 && s[end - 1] == '.' && (end == 1 || s[end - 2] == '/')) {
      --end;  // a "." component names no file
      continue;
    }
    break;
  }
  std::size_t start = s.rfind('/', end == 0 ? 0 : end - 1);
  start = (start == std::string::npos || end == 0) ? 0 : start + 1;
  // Nothing is left of "/" to extend, so it gives "/.tmp", and "a/.." gives "a/../.tmp".
  if (end == 0 || s.compare(start, end - start, "..") == 0) return path / std::string(suffix);
  return fs::path(s.substr(0, end) + std::string(suffix));
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  const fs::path p = without_trailing_separators(path);
  // Only the parent goes through the held folder. If the path is a held root itself, its
  // descriptor name is a link under /proc, and lstat would report that link instead of the folder.
  return ::lstat((through_held(p.parent_path()) / p.filename()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(through_held(path).c_str(), &st) == 0;
}

fs::path descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

bool is_missing(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

bool is_missing(const AppError& error) { return is_missing(error.sys_errno()); }

namespace {

// Where the path goes on past the folder's components; none when it does not begin with them.
std::optional<fs::path::iterator> past_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/bc" does not begin with "/a/b".
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  return p;
}

}  // namespace

bool lies_within(const fs::path& path, const fs::path& folder) { return past_folder(path, folder).has_value(); }

bool lies_strictly_within(const fs::path& path, const fs::path& folder) {
  auto rest = past_folder(path, folder);
  // "/a/b/" against "/a/b" stops at the empty component after the last separator, which names the
  // folder itself.
  return rest && *rest != path.end() && !(*rest)->empty();
}

bool ends_with_dot_or_space(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == ' ');
}

Result<std::string> check_file_name(std::string_view name) {
  auto bad = [&] {
    return std::unexpected(new_coded_error(
        ErrorCode::InvalidPath, fmt::format("bad package file name {}", utf8_lossy(name))));
  };
  if (name.empty()) return bad();
  // Checked as code points because the values 128 to 159, refused below as control characters,
  // also occur as bytes inside ordinary UTF-8 letters.
  std::u32string cps = utf8_to_code_points(name);
  constexpr std::u32string_view kForbidden = U"/\\:*?\"<>|";
  for (char32_t c : cps) {
    if (c < 32 || (c >= 127 && c <= 159)) return bad();
    if (kForbidden.find(c) != std::u32string_view::npos) return bad();
  }
  if (ends_with_dot_or_space(name)) return bad();

  // Windows reserves device names whatever the extension or letter case.
  std::u32string stem = cps.substr(0, cps.find(U'.'));
  while (!stem.empty() && is_unicode_white_space(stem.back())) stem.pop_back();
  // "Con .tar.gz" is cut at its first dot to "Con ", trimmed and lowered to "con", and refused.
  // "console.txt" passes, since the whole stem must match.
  std::string lower = ascii_lower(code_points_to_utf8(stem));
  static constexpr std::array<std::string_view, 22> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (std::string_view r : kReserved) {
    if (lower == r) return bad();
  }
  return std::string(name);
}

}  // namespace velkaro::fsx

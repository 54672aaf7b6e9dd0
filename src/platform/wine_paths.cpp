/*
 * Turns Windows path texts into paths under a Wine prefix. map_windows_path() sorts out the kind
 * of text, finds the drive's root through dosdevices or the defaults, and leaves the remainder to
 * join_ignoring_case(), which walks the disk one component at a time. The result need not exist:
 * pieces that are not found are kept as written. Finding a prefix is separate, either from the
 * environment or by climbing from a path.
 */
#include "platform/wine_paths.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "text/unicode_case.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> drive_root(const fs::path& prefix, char drive) {
  std::error_code ec;
  fs::path device = prefix / "dosdevices" / (std::string(1, drive) + ":");
  if (fs::is_symlink(device, ec)) {
    fs::path target = fs::read_symlink(device, ec);
    if (!ec) {
      // A relative link target counts from dosdevices: "../drive_c" becomes
      // <prefix>/dosdevices/../drive_c, which normalizes to <prefix>/drive_c.
      if (target.is_relative()) target = device.parent_path() / target;
      return target.lexically_normal();
    }
  }
  if (fs::is_directory(device, ec)) return device;
  // Wine's own defaults when the prefix has no dosdevices entry.
  if (drive == 'c') return prefix / "drive_c";
  if (drive == 'z') return fs::path("/");
  return std::nullopt;
}

// The entry of the folder whose name equals the component without regard to case.
std::optional<fs::path> find_entry_ignoring_case(const fs::path& folder, const std::string& component) {
  std::error_code ec;
  // The exact name wins over other spellings and saves the scan. symlink_status() does not follow
  // links, so a dangling link still counts as an entry.
  if (fs::symlink_status(folder / component, ec).type() != fs::file_type::not_found && !ec) {
    return folder / component;
  }
  std::string wanted = unicode_lower(component);
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().native();
    if (unicode_lower(name) == wanted) return it->path();
  }
  return std::nullopt;
}

}  // namespace

bool is_windows_path_text(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() >= 2 && letter(text[0]) && text[1] == ':') {
    // "C:" and "C:\x" pass, but "C:x" does not, and map_windows_path() then returns it unchanged.
    return text.size() == 2 || text[2] == '\\' || text[2] == '/';
  }
  return text.starts_with("\\\\");
}

std::optional<fs::path> default_wine_prefix() {
  if (const char* v = std::getenv("WINEPREFIX"); v != nullptr && v[0] == '/') return fs::path(v);
  if (auto home = home_dir()) return *home / ".wine";
  return std::nullopt;
}

std::optional<fs::path> map_windows_path(const fs::path& prefix, std::string_view text) {
  if (!is_windows_path_text(text)) return fs::path(std::string(text));
  if (text.starts_with("\\\\")) return std::nullopt;
  // Setting bit 0x20 lowers an ASCII letter: 'C' is 0x43 and becomes 0x63, 'c'. The check above
  // has ensured that it is a letter.
  char drive = static_cast<char>(text[0] | 0x20);
  auto root = drive_root(prefix, drive);
  if (!root) return std::nullopt;

  // Dropping the two characters of "C:" leaves "\Games\Tanki"; the empty piece before the first
  // separator is skipped in the join.
  return join_ignoring_case(*root, text.substr(2));
}

fs::path join_ignoring_case(const fs::path& base, std::string_view relative) {
  std::vector<std::string> components;
  std::string_view rest = relative;
  while (!rest.empty()) {
    auto sep = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, sep);
    if (part == "..") {
      // ".." is resolved on the text before the disk is read and stops at base: "a\..\..\b" gives
      // just "b".
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.emplace_back(part);
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }

  fs::path current = base;
  bool found_so_far = true;
  for (const auto& component : components) {
    if (found_so_far) {
      if (auto entry = find_entry_ignoring_case(current, component)) {
        current = *entry;
        continue;
      }
      // Nothing can exist below a missing piece, so the scans stop. With only "Games" on disk,
      // "games\New\x" gives Games/New/x under base.
      found_so_far = false;
    }
    current /= component;
  }
  return current;
}

std::optional<fs::path> wine_prefix_of(const fs::path& path) {
  std::error_code ec;
  fs::path current = path;
  while (true) {
    if (fs::is_directory(current / "drive_c", ec)) return current;
    fs::path parent = current.parent_path();
    // The root is its own parent, and a relative path runs out into an empty one; either ends the
    // climb.
    if (parent == current || parent.empty()) return std::nullopt;
    current = parent;
  }
}

}  // namespace velkaro

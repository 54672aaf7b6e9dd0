/*
 * Reduces a path to a text key, so that two spellings can be compared as strings. Windows paths
 * ignore case and slash direction, while other paths keep their case. The work is on text alone:
 * no link is followed and ".." stays as it is.
 */
#include "clients/path_key.h"

#include <vector>

#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {
namespace {

// "/a//b/./c/" becomes "/a/b/c".
std::string linux_path_key(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view view = text;
  bool absolute = view.starts_with('/');
  while (!view.empty()) {
    auto slash = view.find('/');
    std::string_view part = view.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    view.remove_prefix(slash + 1);
  }
  std::string key = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key.push_back('/');
    key.append(parts[i]);
  }
  // A relative path of only dots and slashes, such as "./", would otherwise lose all its text; it
  // becomes ".".
  if (key.empty() && !text.empty()) key.push_back('.');
  return key;
}

}  // namespace

// "C:/Games/" becomes "c:\games".
std::string windows_path_key(std::string_view input) {
  std::string text = utf8_lossy(input);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  // A drive root such as "C:\" keeps its backslash.
  if (text.size() >= 4) {
    while (!text.empty() && text.back() == '\\') text.pop_back();
  }
  return unicode_lower(text);
}

std::string path_key(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (is_windows_path_text(native)) return windows_path_key(native);
  return linux_path_key(utf8_lossy(native));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_key(a) == path_key(b);
}

// Takes keys from path_key, not raw paths. A folder is not inside itself.
bool path_key_inside(std::string_view inner_key, std::string_view folder_key) {
  if (folder_key.empty()) return false;
  char separator = is_windows_path_text(folder_key) ? '\\' : '/';
  // A key that ends in its separator is a root; nothing counts as inside it.
  if (folder_key.back() == separator) return false;
  // The separator check keeps "/a/bc" out of "/a/b".
  return inner_key.size() > folder_key.size() && inner_key.starts_with(folder_key) &&
         inner_key[folder_key.size()] == separator;
}

}  // namespace velkaro

/*
 * Answers where the user's folders are and which language is preferred, from environment variables
 * first and the password database, user-dirs.dirs or fixed defaults after them. The XDG lookups
 * build on home_dir(), and resolve_data_roots() builds on those to name the two data roots.
 * Nothing is cached, so a changed environment shows at the next call. Functions that return an
 * optional give none instead of guessing, while config_home() ends in a fixed path.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "fsx/fsx.h"
#include "fsx/root_folders.h"

namespace velkaro {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto v = env(name);
  // A relative value counts as unset, so the callers go on to their next source.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

// The value of a user-dirs.dirs line such as XDG_DESKTOP_DIR="$HOME/Desktop".
std::optional<std::filesystem::path> user_dir_value(const std::string& line, const std::string& key,
                                                    const std::filesystem::path& home) {
  std::string prefix = key + "=\"";
  // The key with its opening quote is 17 characters for XDG_DESKTOP_DIR. A line of just those also
  // ends in a quote, so one more character is required for the closing one.
  if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') {
    return std::nullopt;
  }
  // For XDG_DESKTOP_DIR="$HOME/Desktop" this takes 31 - 17 - 1 = 13 characters: $HOME/Desktop.
  std::string raw = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      // A backslash is dropped and the character after it kept as it stands, so \" gives a plain
      // quote.
      value.push_back(raw[++i]);
    } else {
      value.push_back(raw[i]);
    }
  }
  // relative_path() drops the leading slash of "/Desktop"; joining an absolute path would discard
  // home altogether.
  if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
  if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // getpwuid() returns storage that a later call may overwrite, so the folder is copied into a
  // path at once.
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> config_home_opt() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return d;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::filesystem::path config_home() {
  if (auto c = config_home_opt()) return *c;
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path> desktop_dir() {
  auto home = home_dir();
  auto config = config_home_opt();
  if (!home || !config) return std::nullopt;
  // An unreadable file, or one over the limit, names no desktop.
  auto text = fsx::read_file_bytes(*config / "user-dirs.dirs", fsx::kRecordReadLimit);
  // A view into text, which must outlive the loop. After a failed read it is empty, and the search
  // goes straight to ~/Desktop.
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    // The last line may lack its newline; then everything left is removed, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto dir = user_dir_value(line, "XDG_DESKTOP_DIR", *home)) {
      std::error_code ec;
      // A desktop entry that points at the home folder itself means "no desktop".
      auto plain = [](const std::filesystem::path& p) {
        // An entry of "$HOME/" becomes "/home/u/" after the join, and normalizing keeps that
        // slash. Stripping it makes the text equal to "/home/u"; a lone "/" is kept.
        std::string t = p.lexically_normal().native();
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        return t;
      };
      if (std::filesystem::is_directory(*dir, ec) && plain(*dir) != plain(*home)) return std::filesystem::path(plain(*dir));
      // The first entry that parses decides: when its folder is missing or is home, ~/Desktop is
      // not tried.
      return std::nullopt;
    }
  }
  std::error_code ec;
  if (std::filesystem::is_directory(*home / "Desktop", ec)) return *home / "Desktop";
  return std::nullopt;
}

std::optional<std::string> preferred_ui_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    std::string first = v->substr(0, v->find(':'));
    // A list that starts with ":" names no first language, so the next variable is asked.
    if (first.empty()) continue;
    // The encoding and the modifier are cut before the C test, so C.UTF-8 also gives "en".
    // ru_RU.UTF-8 becomes ru_RU here and ru-RU below.
    first = first.substr(0, first.find('.'));
    first = first.substr(0, first.find('@'));
    if (first == "C" || first == "POSIX") return std::string("en");
    for (char& c : first) {
      if (c == '_') c = '-';
    }
    return first;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> default_state_root() {
  if (auto d = data_home()) return *d / "Durnevaro";
  return std::nullopt;
}

std::filesystem::path real_path_now(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? std::filesystem::path() : real;
}

Result<DataRoots> resolve_data_roots() {
  DataRoots roots;
  // Read with env(), not absolute_env(): an override is taken as written, even when relative or
  // empty.
  if (auto v = env("VELKARO_STATE_ROOT")) {
    roots.state_root = *v;
  } else if (auto d = default_state_root()) {
    roots.state_root = *d;
  } else {
    return std::unexpected(new_coded_error(ErrorCode::InvalidPath, "no local app data folder"));
  }
  if (auto v = env("VELKARO_ROAMING_ROOT")) {
    roots.roaming_root = *v;
  } else if (auto c = config_home_opt()) {
    roots.roaming_root = *c / "Durnevaro";
  } else {
    return std::unexpected(new_coded_error(ErrorCode::InvalidPath, "no roaming app data folder"));
  }
  // Resolved once, here, so that later checks can compare against where the root led at this
  // moment. A failure leaves it empty and is not an error of the call.
  roots.roaming_real = real_path_now(roots.roaming_root);
  return roots;
}

std::filesystem::path logs_dir(const std::filesystem::path& state_root) {
  return state_root / fsx::kManagerFolder / "logs";
}

}  // namespace velkaro

/*
 * Switches start at logon on and off by writing or removing one desktop-entry file. That file is
 * the whole state: is_enabled looks at the disk each time and nothing is cached. enable writes the
 * text that entry_text composes, with the program path passed through quote_exec_argument.
 */
#include "platform/autostart.h"

#include <cstdlib>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "platform/folders.h"

namespace velkaro {

AutostartEntry::AutostartEntry(std::filesystem::path entry_file, std::filesystem::path program)
    : entry_file_(std::move(entry_file)), program_(std::move(program)) {}

std::filesystem::path AutostartEntry::default_entry_file() {
  return config_home() / "autostart" / "ru.durnevaro.manager.desktop";
}

std::string quote_exec_argument(std::string_view argument) {
  // Inside double quotes the characters " ` $ \ are escaped with a backslash; the
  // desktop-entry string escape then doubles every backslash once more.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  // The second pass also doubles the backslashes added by the first: "$" becomes "\$" and then
  // "\\$", and a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string AutostartEntry::entry_text() const {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Durnevaro Manager\n"
      "Comment=Durnevaro modpack manager\n"
      "Exec={} --background\n"
      "Icon={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quote_exec_argument(program_.native()), kAppIconName);
}

std::expected<bool, std::string> AutostartEntry::is_enabled() const {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(entry_file_, ec);
  // A missing file is an answer (false), not a failure. symlink_status does not follow links, so a
  // symbolic link at this path counts as not enabled.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return std::filesystem::is_regular_file(status);
}

std::expected<void, std::string> AutostartEntry::enable() const {
  // The entry format is line based, so a line break in the path would end the Exec value and begin
  // another line. The test comes before the write, which leaves an existing entry untouched.
  if (program_.native().find_first_of("\r\n") != std::string::npos) {
    return std::unexpected("the program path cannot be written into an autostart entry");
  }
  if (auto written = fsx::write_file_atomic(entry_file_, entry_text()); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

std::expected<void, std::string> AutostartEntry::disable() const {
  std::error_code ec;
  std::filesystem::remove(entry_file_, ec);
  // remove reports a missing file through its return value and not through ec, so disabling twice
  // succeeds.
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace velkaro

/*
 * Registers the program for its link scheme by keeping two files in step: a desktop entry that can
 * start it, and the mimeapps.list lines that point to that entry. for_user() picks the paths,
 * entry_text() renders the entry, and apply() compares both files with what is wanted and writes
 * the differences. A repeated apply() with nothing changed therefore writes neither file.
 */
#include "platform/url_scheme.h"

#include <glib.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "fsx/fsx.h"
#include "platform/autostart.h"
#include "platform/folders.h"

namespace velkaro {

UrlSchemeRegistration UrlSchemeRegistration::for_user(std::filesystem::path program, std::string scheme) {
  std::filesystem::path data = data_home().value_or(std::filesystem::path(".local/share"));
  return {data / "applications" / std::string(kDesktopEntryName), config_home() / "mimeapps.list",
          std::move(program), std::move(scheme)};
}

std::string UrlSchemeRegistration::entry_text() const {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Durnevaro Manager\n"
      "Comment=Durnevaro modpack manager\n"
      "Exec={} %u\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Game;\n"
      "MimeType=x-scheme-handler/{};\n"
      // It only opens links: menus list no second entry of the program.
      "NoDisplay=true\n",
      quote_exec_argument(program.native()), kAppIconName, scheme);
}

Status UrlSchemeRegistration::apply() const {
  // A line break would end the Exec line and let the rest of the path be read as another line of
  // the entry. Refused before either file is touched.
  if (program.native().find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(new_coded_error(ErrorCode::InvalidPath, "the program path cannot be written into a desktop entry"));
  }
  std::string text = entry_text();
  // Anything unreadable in the entry's place is replaced by our entry.
  auto current = fsx::read_file_bytes(entry_file, fsx::kRecordReadLimit);
  if (!current || *current != text) {
    // The entry goes first: if it cannot be written, mimeapps.list is left alone and does not come
    // to name an entry that failed.
    if (auto written = fsx::write_file_atomic(entry_file, text); !written) return written;
  }

  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
  auto existing = fsx::read_file_bytes(mimeapps_file, fsx::kRecordReadLimit);
  // The user's associations are never dropped because their file could not be read.
  if (!existing && existing.error().sys_errno() != ENOENT) return std::unexpected(existing.error());
  // A missing file is no error: the key file stays empty and receives just our two lines.
  if (existing) {
    // A file that does not parse is replaced by one with our lines only.
    if (!g_key_file_load_from_data(file.get(), existing->data(), existing->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
      file.reset(g_key_file_new());
    }
  }
  std::string type = "x-scheme-handler/" + scheme;
  std::string name(kDesktopEntryName);
  bool changed = false;
  // Sets the key for our link type in one group, and notes a change only when the value differs.
  // Other keys loaded from the file are carried through to the write.
  auto ensure = [&](const char* group, const std::string& value) {
    g_autofree gchar* now = g_key_file_get_string(file.get(), group, type.c_str(), nullptr);
    if (now != nullptr && value == now) return;
    g_key_file_set_string(file.get(), group, type.c_str(), value.c_str());
    changed = true;
  };
  ensure("Default Applications", name);
  // This group holds lists, whose items end in ";", unlike the single name above.
  ensure("Added Associations", name + ";");
  if (!changed) return {};
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
  // The view borrows data, which is freed when the function returns, after the write.
  return fsx::write_file_atomic(mimeapps_file, std::string_view(data, length));
}

}  // namespace velkaro

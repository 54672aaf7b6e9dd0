#include "clients/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "fsx/fsx.h"
#include "platform/folders.h"
#include "platform/wine_paths.h"

namespace velkaro {
namespace fs = std::filesystem;
namespace {

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One readlink relative to the open process folder, with no look at the link first:
// every command scans all processes for a running game, some of them more than once.
std::optional<fs::path> read_link_at(int folder, const char* link) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(folder, link, target.data(), target.size());
    if (length <= 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return fs::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

std::optional<fs::path> read_link(const fs::path& link) { return read_link_at(AT_FDCWD, link.c_str()); }

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> read_nul_list(const fs::path& file) {
  std::vector<std::string> out;
  // Arguments and environment together are bounded by a quarter of the stack limit, 2 MiB
  // by default; anything past the limit reads as unreadable.
  auto bytes = fsx::read_file_bytes(file, fsx::kRecordReadLimit);
  if (!bytes) return out;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& environ, std::string_view name) {
  for (const auto& entry : environ) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The Wine prefix a process runs in: its WINEPREFIX, else its ~/.wine.
std::optional<fs::path> process_wine_prefix(const fs::path& proc_dir) {
  auto environ = read_nul_list(proc_dir / "environ");
  if (auto prefix = env_value(environ, "WINEPREFIX"); prefix && prefix->starts_with('/')) return fs::path(*prefix);
  if (auto home = env_value(environ, "HOME"); home && home->starts_with('/')) return fs::path(*home) / ".wine";
  return default_wine_prefix();
}

// A Wine process runs the loader; the Windows program it runs is its argv[0].
std::optional<fs::path> wine_program(const fs::path& proc_dir) {
  auto argv = read_nul_list(proc_dir / "cmdline");
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  const std::string& program = argv[0];
  if (is_windows_path_text(program)) {
    auto prefix = process_wine_prefix(proc_dir);
    if (!prefix) return std::nullopt;
    return map_windows_path(*prefix, program);
  }
  if (program.starts_with('/')) return fs::path(program);
  auto cwd = read_link(proc_dir / "cwd");
  if (!cwd) return std::nullopt;
  return (*cwd / program).lexically_normal();
}

std::mutex source_mutex;
std::shared_ptr<const ProcessSource> replaced_source;

}  // namespace

Result<std::vector<fs::path>> ProcScanSource::executable_paths() const {
  std::vector<fs::path> out;
  std::string link;
  // Only the listing itself can fail the scan: a process that ends meanwhile, or one
  // whose files cannot be read, is left out.
  auto listed = fsx::for_each_entry(root_, fsx::MissingFolder::IsError, [&](int folder_fd, const dirent& entry) {
    std::string name = entry.d_name;
    if (!all_digits(name)) return 0;
    link.assign(name).append("/exe");
    auto exe = read_link_at(folder_fd, link.c_str());
    if (!exe) return 0;
    out.push_back(*exe);
    if (exe->filename().native().starts_with("wine")) {
      if (auto program = wine_program(root_ / name)) out.push_back(std::move(*program));
    }
    return 0;
  });
  if (!listed) return std::unexpected(listed.error());
  return out;
}

std::shared_ptr<const ProcessSource> process_source() {
  static const auto real = std::make_shared<const ProcScanSource>();
  std::lock_guard lock(source_mutex);
  return replaced_source ? replaced_source : real;
}

void set_process_source(std::shared_ptr<const ProcessSource> source) {
  std::lock_guard lock(source_mutex);
  replaced_source = std::move(source);
}

}  // namespace velkaro

/*
 * Finds the mounted disk a path lies on, with its free bytes. A source lists the disks:
 * MountInfoSource reads the mountinfo text, parse_mount_points extracts the mount points, and
 * statvfs measures each one. disk_holding then resolves the path and compares it with every listed
 * mount. The current source is guarded by a mutex and handed out as a shared_ptr, so a caller can
 * go on using the one it got after a replacement.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <mutex>
#include <string>

#include "fsx/fsx.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

std::mutex source_mutex;
std::shared_ptr<const DiskSpaceSource> replaced_source;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash in names as "\" and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
    // is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The path with "." and repeated separators dropped and without a trailing separator.
fs::path normal(const fs::path& path) {
  std::string s = path.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

// The nearest existing ancestor resolved, the rest joined on unchanged.
fs::path resolved(const fs::path& path) {
  fs::path absolute = normal(path.is_absolute() ? path : fs::absolute(path));
  fs::path existing = absolute;
  fs::path rest;
  std::error_code ec;
  // Peels off missing names until something exists, since canonical needs an existing path. If
  // /data/link points to /mnt/d, then /data/link/new/f leaves "new/f" in rest and resolves to
  // /mnt/d/new/f. The second condition ends the loop at the root.
  while (!fsx::path_exists(existing) && existing.has_relative_path()) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  // An ancestor that cannot be resolved leaves the path in its absolute form, links included.
  if (ec) return absolute;
  return normal(rest.empty() ? real : real / rest);
}

bool contains(const fs::path& mount, const fs::path& path) {
  const std::string& m = mount.native();
  const std::string& p = path.native();
  if (!p.starts_with(m)) return false;
  // A plain prefix is not enough: "/data" contains "/data" and "/data/x" but not "/database". The
  // test for a final "/" serves the root mount, which has no further separator after it.
  return p.size() == m.size() || m.back() == '/' || p[m.size()] == '/';
}

}  // namespace

std::vector<fs::path> parse_mount_points(std::string_view text) {
  std::vector<fs::path> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // id, parent id, major:minor, root, mount point, ...
    std::size_t start = 0;
    // Each pass steps beyond one space, so in "36 35 98:0 / /mnt rw" start ends at "/mnt". A line
    // with fewer fields turns start into npos and is skipped.
    for (int field = 0; field < 4 && start != std::string_view::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) continue;
    std::string_view point = line.substr(start, line.find(' ', start) - start);
    if (point.empty()) continue;
    // Decoding comes after the split, because an escaped space decoded earlier would cut the name
    // short.
    out.emplace_back(unescape(point));
  }
  return out;
}

std::vector<MountedDisk> MountInfoSource::disks() const {
  std::vector<MountedDisk> out;
  // An unreadable file gives an empty list, for which disk_holding finds no disk.
  auto text = fsx::read_file_bytes(mountinfo_, fsx::kRecordReadLimit);
  if (!text) return out;
  for (auto& point : parse_mount_points(*text)) {
    struct statvfs st {};
    if (::statvfs(point.c_str(), &st) != 0) continue;
    // f_bavail counts units of f_frsize bytes: 1000 units of 4096 are 4096000 bytes. The cast
    // comes first so that the product is computed in 64 bits.
    out.push_back({std::move(point), static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }
  return out;
}

std::optional<MountedDisk> disk_holding(const fs::path& path, const std::vector<MountedDisk>& disks) {
  fs::path target = resolved(path);
  std::optional<MountedDisk> best;
  std::size_t best_length = 0;
  for (const auto& disk : disks) {
    fs::path mount = normal(disk.mount_point);
    if (!mount.is_absolute() || !contains(mount, target)) continue;
    // With ">=" the later of two equal mount points wins, which matters when one file system is
    // mounted over another at the same place.
    if (!best || mount.native().size() >= best_length) {
      best = disk;
      best_length = mount.native().size();
    }
  }
  return best;
}

std::shared_ptr<const DiskSpaceSource> disk_space_source() {
  // The real source is built once, on the first call, and stays available while a replacement is
  // set.
  static const auto real = std::make_shared<const MountInfoSource>();
  std::lock_guard lock(source_mutex);
  return replaced_source ? replaced_source : real;
}

void set_disk_space_source(std::shared_ptr<const DiskSpaceSource> source) {
  std::lock_guard lock(source_mutex);
  replaced_source = std::move(source);
}

}  // namespace velkaro

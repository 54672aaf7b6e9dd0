#include "components/package_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "fsx/fsx.h"

namespace velkaro {
namespace fs = std::filesystem;

Result<const fsx::PinnedFolder*> MoveFolder::get(bool make, std::string_view package) {
  if (!pinned_ || (make && !made_)) {
    std::error_code ec;
    if (make) fs::create_directories(root_, ec);
    auto folder = make ? fsx::PinnedFolder::make(path_, root_) : fsx::PinnedFolder::open(path_, root_);
    if (!folder) {
      if (error_code(folder.error()) == ErrorCode::InvalidPath) {
        return std::unexpected(
            new_coded_error(ErrorCode::InvalidPath, fmt::format("refusing to move {}", display_path(path_ / package))));
      }
      return std::unexpected(folder.error());
    }
    pinned_ = std::move(*folder);
    made_ = make;
  }
  return &*pinned_;
}

Status PackageMover::copy_across(const fsx::PinnedFolder& src, const fsx::PinnedFolder& dst, const std::string& name) {
  auto made = record_.stage_copy(dst, name, [&](const std::string& part, const fsx::NameStep& filled) {
    return fsx::stage_file_verified(src, name, dst, part, filled);
  });
  if (!made) return std::unexpected(made.error());
  const std::string& staged = *made;
  // The copy takes the name with its identity on the record: settling tells a source that
  // a kill left behind from someone's file by it, wherever the two folders lie.
  if (auto noted = record_.will_make(dst, staged, name); !noted) return noted;
  if (::renameat(dst.fd(), staged.c_str(), dst.fd(), name.c_str()) != 0) return std::unexpected(io_error_at(errno, into_.path() / name));
  if (::unlinkat(src.fd(), name.c_str(), 0) != 0) return std::unexpected(io_error_at(errno, from_.path() / name));
  return {};
}

Status PackageMover::move(const std::string& id, PackageNames& from, PackageNames& to) {
  auto source = from.find(id);
  if (source == from.end() || source->second.empty()) return {};
  const std::string& first = source->second.front();
  auto out_of = from_.get(false, first);
  if (!out_of) return std::unexpected(out_of.error());
  auto into = into_.get(true, first);
  if (!into) return std::unexpected(into.error());
  const fsx::PinnedFolder& src = **out_of;
  const fsx::PinnedFolder& dst = **into;

  std::vector<std::string>& there = to[id];
  std::vector<std::string> stayed;
  const auto listed = static_cast<std::ptrdiff_t>(there.size());
  for (auto& name : source->second) {
    // A rename replaces a file or a link at the target by itself; a folder there makes it
    // fail with EISDIR, which ends the move.
    if (::renameat(src.fd(), name.c_str(), dst.fd(), name.c_str()) != 0) {
      if (errno != EXDEV) return std::unexpected(io_error_at(errno, into_.path() / name));
      if (auto copied = copy_across(src, dst, name); !copied) return copied;
    }
    auto namesake = std::lower_bound(there.begin(), there.begin() + listed, name);
    if (namesake != there.begin() + listed && *namesake == name) {
      // A rename onto another link of the same file leaves both names in place.
      struct stat st {};
      if (::fstatat(src.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) stayed.push_back(std::move(name));
      continue;
    }
    there.push_back(std::move(name));
  }
  std::inplace_merge(there.begin(), there.begin() + listed, there.end());
  if (stayed.empty()) {
    from.erase(source);
  } else {
    source->second = std::move(stayed);
  }
  return {};
}

}  // namespace velkaro

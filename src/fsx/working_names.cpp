#include "fsx/working_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "fsx/fsx_internal.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {

namespace {

// FNV-1a: only tells long names apart; the counter settles what it does not.
std::uint32_t name_digest(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// At most `bytes` of the text, never cutting a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The file a path names, links followed as the readers of documents follow them.
std::optional<std::pair<dev_t, ino_t>> identity_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The file `name` of the folder open as `dir` renamed to the first free damaged name
// beside it; that name.
Result<std::string> rename_to_damaged(int dir, const std::string& name, const std::filesystem::path& path) {
  for (unsigned n = 0;; ++n) {
    std::string aside = damaged_name(name, n);
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(io_error_at(errno, path));
  }
}

}  // namespace

std::string damaged_name(const std::string& name, unsigned n) {
  return working_name(name, n == 0 ? std::string(kDamagedSuffix) : fmt::format("{}-{}", kDamagedSuffix, n));
}

Result<std::optional<std::filesystem::path>> keep_damaged(const std::filesystem::path& path,
                                                          const std::function<Result<bool>()>& damaged) {
  const std::string name = path.filename().native();
  const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  for (int attempt = 0;; ++attempt) {
    // The folder once for each try, through its handle where it is held: the kept copy
    // stays beside the file read, whatever is swapped in for the folder meanwhile.
    detail::Fd dir(::open(through_held(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int opened = dir.get() < 0 ? errno : 0;
    auto before = dir.get() < 0 ? std::nullopt : identity_at(dir.get(), name);
    auto found = damaged();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    if (opened != 0) return std::unexpected(io_error_at(opened, parent));
    auto aside = rename_to_damaged(dir.get(), name, path);
    if (!aside) return std::unexpected(aside.error());
    // Another program keeps replacing the file: what was moved stays kept rather than lost.
    if ((before && identity_at(dir.get(), *aside) == before) || attempt == 2) return path.parent_path() / *aside;
    // A newer file already at the path: the one moved stays aside, and the newer one is read.
    (void)::renameat2(dir.get(), aside->c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
  }
}

std::string working_name(const std::string& base, std::string_view suffix, unsigned n) {
  std::string counter = n == 0 ? std::string() : fmt::format("-{}", n);
  if (base.size() + counter.size() + suffix.size() <= kMaxNameBytes) return base + counter + std::string(suffix);
  std::string tail = fmt::format("~{:08x}{}{}", name_digest(base), counter, suffix);
  return std::string(utf8_prefix(base, kMaxNameBytes - tail.size())) + tail;
}

std::string free_name(const PinnedFolder& folder, const std::string& base, std::string_view suffix) {
  return free_name_at(folder.fd(), base, suffix);
}

std::vector<std::string> free_names(const PinnedFolder& folder, const std::vector<std::string>& bases,
                                    std::string_view suffix) {
  std::vector<std::string> names;
  names.reserve(bases.size());
  const auto in_batch = [&](const std::string& name) { return std::ranges::find(names, name) != names.end(); };
  for (const auto& base : bases) names.push_back(free_name_at(folder.fd(), base, suffix, in_batch));
  return names;
}

std::string free_name_at(int dir_fd, const std::string& base, std::string_view suffix,
                         const std::function<bool(const std::string&)>& taken) {
  // Each counter is asked of the folder too: one the batch skips may be taken there.
  const auto held = [&](const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || (taken && taken(name));
  };
  std::string candidate = working_name(base, suffix);
  for (unsigned n = 1; held(candidate); ++n) candidate = working_name(base, suffix, n);
  return candidate;
}

Result<std::string> make_working_entry(int dir, const std::filesystem::path& folder, const std::string& base,
                                       std::string_view suffix, const NameStep& note, const NameStep& create,
                                       const NameStep& lost, const std::function<bool(const std::string&)>& held,
                                       const std::string* planned) {
  unsigned n = 0;
  for (unsigned attempt = 0; attempt < kWorkingNameAttempts; ++attempt) {
    std::string name;
    if (attempt == 0 && planned != nullptr) {
      name = *planned;
    } else {
      name = working_name(base, suffix, n++);
      struct stat st {};
      while (name == (planned ? *planned : std::string()) || (held && held(name)) ||
             ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        name = working_name(base, suffix, n++);
      }
      if (auto noted = note(name); !noted) return std::unexpected(noted.error());
    }
    auto made = create(name);
    if (made) return name;
    if (made.error().sys_errno() != EEXIST) return std::unexpected(made.error());
    if (auto noted = lost(name); !noted) return std::unexpected(noted.error());
  }
  return std::unexpected(io_error_at(EEXIST, folder / working_name(base, suffix)));
}

}  // namespace velkaro::fsx

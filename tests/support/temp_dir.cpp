/*
 * File-system and environment helpers for tests. Two classes undo their effect on leaving scope:
 * one deletes its temporary folder, the other restores an environment variable. The functions
 * read, write, list and create files, including ones that are awkward to read, and mostly report
 * failure by throwing std::runtime_error or a filesystem error.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>

namespace velkaro::test {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so the template must be a changeable
  // string.
  std::string templ = (std::filesystem::temp_directory_path() / "velkaro-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error code form is used because a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. An unset variable leaves
  // old_ empty, which differs from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, and an empty path cannot be created as a folder.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // A folder that is missing or cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> file_contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are relative to root with forward slashes: root "a" and file "a/b/c.txt" give
    // "b/c.txt". Folders and FIFOs are left out, and opening a FIFO to read could block.
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
  }
  return out;
}

void write_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  // Extending an empty file sets its length without writing data; the gap reads as zeros. The
  // result is kept so the descriptor is closed before a throw.
  int r = ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  if (r != 0) throw std::runtime_error("cannot extend " + path.string());
}

void make_hostile_file(const std::filesystem::path& path, HostileFile kind) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // mkfifo and create_symlink fail on an existing path, so whatever is there goes first; a link is
  // removed without touching its target.
  std::filesystem::remove_all(path);
  switch (kind) {
    // The shift gives 214748364800 bytes, too many for a 32-bit integer, hence the 64-bit type.
    case HostileFile::Sparse: write_sparse_file(path, std::uint64_t{200} << 30); break;
    case HostileFile::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("cannot make a FIFO " + path.string());
      break;
    case HostileFile::EndlessDevice: std::filesystem::create_symlink("/dev/zero", path); break;
  }
}

std::string hostile_name(HostileFile kind) {
  switch (kind) {
    case HostileFile::Sparse: return "sparse 200 GiB";
    case HostileFile::Fifo: return "FIFO";
    case HostileFile::EndlessDevice: return "link to /dev/zero";
  }
  // Reached for a value outside the named kinds.
  return "?";
}

}  // namespace velkaro::test

/*
 * Digests file content in blocks and compares two files by length, then digest. sha256_file opens
 * the path, has the descriptor checked as a regular file, and hands it to sha256_of_open_file,
 * which same_file_content thus reaches once per file.
 */
#include "fsx/file_hash.h"

#include <fcntl.h>

#include <vector>

#include "digest/sha256.h"
#include "fsx/fsx_internal.h"
#include "fsx/pinned_folder.h"

namespace velkaro::fsx {
using namespace detail;

namespace detail {

// Reading starts at the descriptor's current offset and leaves it at the end, so bytes read
// earlier are not in the digest.
Result<std::string> sha256_of_open_file(int fd, const fs::path& path) {
  Sha256Stream digest;
  std::vector<unsigned char> buf(kBlockSize);
  for (;;) {
    auto n = read_some(fd, buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(buf.data(), *n);
  }
  return digest.hex_digest();
}

}  // namespace detail

Result<std::string> sha256_file(const fs::path& path) {
  // Non-blocking and regular files only: a FIFO or a device would never end the read.
  Fd fd(::open(through_held(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(io_error_at(errno, path));
  struct stat st {};
  if (auto ok = check_regular_file(fd.get(), st, path); !ok) return std::unexpected(ok.error());
  return sha256_of_open_file(fd.get(), path);
}

// A failed stat, open or read also gives false, so false alone does not prove that the contents
// differ.
bool same_file_content(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(through_held(a).c_str(), &sa) != 0 || ::stat(through_held(b).c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (sa.st_size != sb.st_size) return false;
  auto ha = sha256_file(a);
  if (!ha) return false;
  auto hb = sha256_file(b);
  return hb && *ha == *hb;
}

}  // namespace velkaro::fsx

/*
 * Opens the path, checks the type of what was opened and then reads it in blocks up to the end or
 * the byte limit.
 */
#include "sets/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velkaro::sets {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error_at(errno, path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  // Asks the descriptor, not the path, so the check holds for the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_at(errno, path));
  if (!S_ISREG(st.st_mode)) {
    nlohmann::json quoted = display_path(path);
    return std::unexpected(
        AppError::io_kind(IoKind::InvalidInput, fmt::format("not a regular file at path {}", quoted.dump())));
  }

  std::string out;
  // The size only guides the reservation; the loop reads to the real end, even where the size is
  // given as 0.
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  std::array<char, 65536> buf;
  while (out.size() < max_bytes) {
    // With a limit of 100000, a full first read of 65536 bytes leaves 34464 to ask for.
    std::size_t want = std::min(buf.size(), max_bytes - out.size());
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_at(errno, path));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velkaro::sets

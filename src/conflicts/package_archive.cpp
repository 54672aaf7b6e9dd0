#include "conflicts/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <zlib.h>

#include "conflicts/package_id.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaXmlName = "meta.xml";

// The zip records this reader needs (APPNOTE 4.3): the end of the central directory,
// its zip64 forms, the central directory's file headers and one local header.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kMaxCommentSize = 65535;
// The first read takes the file's end from a page boundary, at least this long: one or two
// pages, which hold the end records and often the whole directory. Reading pages that
// are not needed costs more than another read of the few that are.
constexpr std::uint64_t kShortTail = 1024;
constexpr std::uint64_t kPageSize = 4096;
// What is read at once of a long central directory; a file header is at most 46 bytes and
// three 64 KiB fields, so a header always fits.
constexpr std::size_t kDirectoryChunk = 256 * 1024;
// A deflated meta.xml of at most kMaxMetaXmlBytes is never much longer than that.
constexpr std::uint64_t kMaxMetaCompressedBytes = kMaxMetaXmlBytes + 64 * 1024;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// Output room past the expected size when inflating.
constexpr std::size_t kFastInflateRoom = 320;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }
const unsigned char* bytes_of(const std::string& text, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(text.data()) + at;
}

// A regular file opened without blocking (a FIFO never waits), read with pread.
class PackageFile {
 public:
  explicit PackageFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

  // Exactly `length` bytes at the offset, appended to out.
  bool read_at(std::uint64_t offset, std::size_t length, std::string& out) const {
    if (offset > size_ || length > size_ - offset) return false;
    std::size_t start = out.size();
    bool good = true;
    // Read straight into the string's new room, not into zeroes written first.
    out.resize_and_overwrite(start + length, [&](char* data, std::size_t) {
      std::size_t done = 0;
      while (done < length) {
        ssize_t n = ::pread(fd_, data + start + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          good = false;
          return start;
        }
        done += static_cast<std::size_t>(n);
      }
      return start + length;
    });
    return good;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The last bytes of the file, read once: the end records, and all of a small archive.
struct Tail {
  std::uint64_t offset = 0;
  std::string& bytes;

  // The range when it lies inside the tail.
  std::optional<std::string_view> slice(std::uint64_t at, std::uint64_t length) const {
    if (at < offset || at - offset > bytes.size() || length > bytes.size() - (at - offset)) return std::nullopt;
    return std::string_view(bytes).substr(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(length));
  }
};

struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// The directory that an end record at this place of the tail describes, following its
// zip64 records when a field says so; none when the record does not hold together.
std::optional<Directory> directory_at(const PackageFile& file, const Tail& tail, std::size_t at) {
  const std::string& t = tail.bytes;
  const unsigned char* end = bytes_of(t, at);
  if (u32(end) != kEndSignature || at + kEndSize + u16(end + 20) > t.size()) return std::nullopt;
  Directory d{u32(end + 16), u32(end + 12), u16(end + 10)};
  std::uint64_t end_offset = tail.offset + at;
  if (d.entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
    if (at < kLocator64Size) return std::nullopt;
    const unsigned char* locator = bytes_of(t, at - kLocator64Size);
    if (u32(locator) != kLocator64Signature) return std::nullopt;
    std::uint64_t end64_offset = u64(locator + 8);
    std::string end64;
    if (end64_offset >= end_offset || !file.read_at(end64_offset, kEnd64Size, end64) ||
        u32(bytes_of(end64)) != kEnd64Signature) {
      return std::nullopt;
    }
    d = {u64(bytes_of(end64, 48)), u64(bytes_of(end64, 40)), u64(bytes_of(end64, 32))};
    end_offset = end64_offset;
  }
  // The directory lies before the end records, and each of its headers takes 46 bytes.
  if (d.offset > end_offset || d.size > end_offset - d.offset || d.entries > d.size / kCentralHeaderSize) {
    return std::nullopt;
  }
  return d;
}

// The last end record in the tail that holds together (an archive comment may hold
// bytes that look like one).
std::optional<Directory> find_directory(const PackageFile& file, const Tail& tail) {
  if (tail.bytes.size() < kEndSize) return std::nullopt;
  for (std::size_t at = tail.bytes.size() - kEndSize + 1; at-- > 0;) {
    if (auto d = directory_at(file, tail, at)) return d;
  }
  return std::nullopt;
}

// Reads the directory in chunks, so that a huge one never sits in memory whole.
class DirectoryReader {
 public:
  DirectoryReader(const PackageFile& file, const Tail& tail, const Directory& directory)
      : file_(file), next_(directory.offset), end_(directory.offset + directory.size) {
    if (auto whole = tail.slice(directory.offset, directory.size)) {
      buffer_.assign(whole->data(), whole->size());
      next_ = end_;
    }
  }
  // The next `length` bytes of the directory, valid until the next call.
  const unsigned char* take(std::size_t length) {
    if (buffer_.size() - position_ < length) {
      buffer_.erase(0, position_);
      position_ = 0;
      std::uint64_t want = std::max<std::uint64_t>(length - buffer_.size(), kDirectoryChunk);
      want = std::min<std::uint64_t>(want, end_ - next_);
      if (buffer_.size() + want < length || !file_.read_at(next_, static_cast<std::size_t>(want), buffer_)) {
        return nullptr;
      }
      next_ += want;
    }
    const unsigned char* at = bytes_of(buffer_, position_);
    position_ += length;
    return at;
  }

 private:
  const PackageFile& file_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::string buffer_;
  std::size_t position_ = 0;
};

struct MetaRecord {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  // The lengths of the name and extra field in the directory's header.
  std::uint64_t name_and_extra = 0;
};

// The zip64 values of a header's extra field, for the fields that hold 0xffffffff.
void apply_zip64(std::string_view extra, MetaRecord& record, bool size, bool compressed, bool offset) {
  while (extra.size() >= 4) {
    auto p = reinterpret_cast<const unsigned char*>(extra.data());
    std::uint16_t id = u16(p), length = u16(p + 2);
    if (length > extra.size() - 4) return;
    if (id == 0x0001) {
      std::string_view data = extra.substr(4, length);
      auto field = [&](bool wanted, std::uint64_t& value) {
        if (!wanted || data.size() < 8) return;
        value = u64(reinterpret_cast<const unsigned char*>(data.data()));
        data.remove_prefix(8);
      };
      field(size, record.size);
      field(compressed, record.compressed);
      field(offset, record.local_offset);
      return;
    }
    extra.remove_prefix(4 + length);
  }
}

// Every header of the directory: the first names, and where meta.xml is. False when the
// directory is damaged, which makes the file no readable archive.
bool read_directory(const PackageFile& file, const Tail& tail, const Directory& directory, PackageArchive& out,
                    std::optional<MetaRecord>& meta) {
  DirectoryReader reader(file, tail, directory);
  std::size_t name_bytes = 0;
  out.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(directory.entries, kMaxArchiveNames)));
  for (std::uint64_t i = 0; i < directory.entries; ++i) {
    const unsigned char* header = reader.take(kCentralHeaderSize);
    if (header == nullptr || u32(header) != kCentralHeaderSignature) return false;
    MetaRecord record{u16(header + 8), u16(header + 10), u32(header + 16), u32(header + 20), u32(header + 24),
                      u32(header + 42)};
    std::size_t name_length = u16(header + 28), extra_length = u16(header + 30), comment_length = u16(header + 32);
    const unsigned char* rest = reader.take(name_length + extra_length + comment_length);
    if (rest == nullptr) return false;
    std::string_view name(reinterpret_cast<const char*>(rest), name_length);
    if (!meta && name == kMetaXmlName) {
      apply_zip64(std::string_view(reinterpret_cast<const char*>(rest) + name_length, extra_length), record,
                  record.size == 0xffffffff, record.compressed == 0xffffffff, record.local_offset == 0xffffffff);
      record.name_and_extra = name_length + extra_length;
      meta = record;
    }
    if (i < kMaxArchiveNames) {
      std::string entry = is_valid_utf8(name) ? std::string(name) : utf8_lossy(name);
      if (entry.size() > kMaxArchiveNameBytes - name_bytes) return false;
      name_bytes += entry.size();
      // Most names hold no "\": look for one instead of testing every byte.
      for (auto at = entry.find('\\'); at != std::string::npos; at = entry.find('\\', at + 1)) entry[at] = '/';
      out.entries.push_back(std::move(entry));
    }
  }
  return true;
}

// One raw-deflate inflater per thread, reset for each meta.xml: its state and window are
// allocated once, not for every package of a long mods folder.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The stream inflated whole when it gives exactly `size` bytes; room beyond it shows a
  // stream that would go on. That room is more than zlib's fast loop needs (258 bytes),
  // which a small meta.xml would otherwise be inflated without, a byte at a time.
  std::optional<std::string> inflate_exactly(std::string_view data, std::size_t size) {
    if (!ready_ || inflateReset(&stream_) != Z_OK) return std::nullopt;
    std::string out(size + kFastInflateRoom, '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream_, Z_FINISH);
    if (status != Z_STREAM_END || stream_.total_out != size) return std::nullopt;
    out.resize(size);
    return out;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// Bytes of the file, taken from the tail or from the last read when they lie there.
class FileBytes {
 public:
  FileBytes(const PackageFile& file, const Tail& tail) : file_(file), tail_(tail) {}

  // `length` bytes at the offset; a read made here takes `ahead` bytes when it can, so
  // that what follows is usually read with it.
  std::optional<std::string_view> get(std::uint64_t at, std::uint64_t length, std::uint64_t ahead) {
    if (auto inside = tail_.slice(at, length)) return inside;
    if (at >= window_offset_ && at - window_offset_ <= window_.size() && length <= window_.size() - (at - window_offset_)) {
      return std::string_view(window_).substr(static_cast<std::size_t>(at - window_offset_), static_cast<std::size_t>(length));
    }
    if (at > file_.size() || length > file_.size() - at) return std::nullopt;
    std::uint64_t want = std::min(std::max(length, ahead), file_.size() - at);
    window_.clear();
    window_offset_ = at;
    if (!file_.read_at(at, static_cast<std::size_t>(want), window_)) return std::nullopt;
    return std::string_view(window_).substr(0, static_cast<std::size_t>(length));
  }

 private:
  const PackageFile& file_;
  const Tail& tail_;
  std::uint64_t window_offset_ = 0;
  std::string window_;
};

// The content of meta.xml when it is not encrypted, stored or deflated, at most
// kMaxMetaXmlBytes long, and of the size and CRC-32 its header gives.
std::optional<std::string> read_meta(const PackageFile& file, const Tail& tail, const MetaRecord& record) {
  if ((record.flags & kFlagEncrypted) != 0 || record.size > kMaxMetaXmlBytes ||
      record.compressed > kMaxMetaCompressedBytes) {
    return std::nullopt;
  }
  if (record.method != kMethodStored && record.method != kMethodDeflated) return std::nullopt;
  FileBytes bytes(file, tail);
  // The local header usually repeats the directory's name and extra field: read with the data.
  std::uint64_t ahead = kLocalHeaderSize + record.name_and_extra + record.compressed + 256;
  auto header = bytes.get(record.local_offset, kLocalHeaderSize, ahead);
  if (!header) return std::nullopt;
  auto h = reinterpret_cast<const unsigned char*>(header->data());
  if (u32(h) != kLocalHeaderSignature) return std::nullopt;
  std::uint64_t data_offset = record.local_offset + kLocalHeaderSize + u16(h + 26) + u16(h + 28);
  auto data = bytes.get(data_offset, record.compressed, record.compressed);
  if (!data) return std::nullopt;
  std::optional<std::string> content;
  if (record.method == kMethodStored) {
    if (record.compressed == record.size) content = std::string(*data);
  } else {
    thread_local Inflater inflater;
    content = inflater.inflate_exactly(*data, static_cast<std::size_t>(record.size));
  }
  if (!content) return std::nullopt;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(content->data()), static_cast<uInt>(content->size()));
  if (crc != record.crc) return std::nullopt;
  return content;
}

}  // namespace

PackageArchive read_package_archive(const fs::path& path) {
  PackageArchive out;
  PackageFile file(path);
  if (!file.is_open()) return out;
  // The thread keeps this buffer from one package to the next: a folder of thousands of
  // packages reads into the same memory, not into fresh pages for each.
  thread_local std::string buffer;
  buffer.clear();
  Tail tail{0, buffer};
  // The end record sits in the last bytes unless a long archive comment follows it: a
  // short tail first, and the longest one only when the record is not in it.
  std::optional<Directory> directory;
  std::uint64_t short_start = file.size() > kShortTail ? file.size() - kShortTail : 0;
  short_start -= short_start % kPageSize;
  for (std::uint64_t length : {file.size() - short_start, kEndSize + kMaxCommentSize + kLocator64Size}) {
    length = std::min<std::uint64_t>(file.size(), length);
    if (length <= tail.bytes.size()) break;
    tail.offset = file.size() - length;
    tail.bytes.clear();
    if (!file.read_at(tail.offset, static_cast<std::size_t>(length), tail.bytes)) return out;
    directory = find_directory(file, tail);
    if (directory) break;
  }
  if (!directory) return out;
  std::optional<MetaRecord> meta;
  if (!read_directory(file, tail, *directory, out, meta)) {
    out.entries.clear();
    return out;
  }
  if (meta) {
    if (auto bytes = read_meta(file, tail, *meta)) out.meta_id = meta_xml_id(*bytes);
  }
  return out;
}

}  // namespace velkaro

#include "conflicts/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <pugixml.hpp>
#include <zip.h>

#include "catalog/ownership.h"
#include "text/unicode_case.h"
#include "text/utf8.h"

namespace velkaro {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetaXmlName = "meta.xml";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

class ZipArchive {
 public:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  ~ZipArchive() {
    if (zip_ != nullptr) zip_discard(zip_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  zip_t* get() const { return zip_; }

 private:
  zip_t* zip_;
};

// A regular file opened for libzip; null for anything else or a file that is no archive.
zip_t* open_archive(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  int error = 0;
  zip_t* zip = zip_fdopen(fd, 0, &error);
  if (zip == nullptr) ::close(fd);  // on success the archive owns it
  return zip;
}

// The whole entry, when it is at most kMaxMetaXmlBytes long and can be decompressed.
std::optional<std::string> read_small_entry(zip_t* zip, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxMetaXmlBytes) return std::nullopt;
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (file == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  bool good = true;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      good = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The stated size may lie: the read stops one byte past the limit.
    if (bytes.size() > kMaxMetaXmlBytes) {
      good = false;
      break;
    }
  }
  if (zip_fclose(file) != 0) good = false;
  if (!good) return std::nullopt;
  return bytes;
}

bool is_blank_text_node(const pugi::xml_node& node) {
  return (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) && is_blank(node.value());
}

std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::optional<std::string> meta_xml_id(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  while (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  pugi::xml_document document;
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment;
  auto parsed = document.load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  // One document: a single root element with nothing but white space beside it (read as a
  // fragment, so that text outside the root is kept and can be seen).
  std::size_t roots = 0;
  for (const auto& node : document.children()) {
    if (node.type() == pugi::node_element) {
      ++roots;
    } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) && !is_blank_text_node(node)) {
      return std::nullopt;
    }
  }
  if (roots != 1) return std::nullopt;
  pugi::xml_node id = document.find_node([](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && local_name(node.name()) == "id";
  });
  if (!id) return std::nullopt;
  pugi::xml_node text = id.first_child();
  if (!text || (text.type() != pugi::node_pcdata && text.type() != pugi::node_cdata)) return std::nullopt;
  std::string value = unicode_lower(trim_white_space(text.value()));
  if (value.empty()) return std::nullopt;
  return value;
}

PackageArchive read_package_archive(const fs::path& path) {
  PackageArchive out;
  ZipArchive zip(open_archive(path));
  if (zip.get() == nullptr) return out;
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return out;
  auto total = static_cast<zip_uint64_t>(count);
  auto taken = std::min<zip_uint64_t>(total, kMaxArchiveNames);
  out.entries.reserve(static_cast<std::size_t>(taken));
  std::optional<zip_uint64_t> meta;
  for (zip_uint64_t i = 0; i < total; ++i) {
    const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string_view name(raw);
    if (!meta && name == kMetaXmlName) meta = i;
    if (i >= taken) {
      if (meta) break;
      continue;
    }
    std::string entry = is_valid_utf8(name) ? std::string(name) : utf8_lossy(name);
    std::replace(entry.begin(), entry.end(), '\\', '/');
    out.entries.push_back(std::move(entry));
  }
  if (meta) {
    if (auto bytes = read_small_entry(zip.get(), *meta)) out.meta_id = meta_xml_id(*bytes);
  }
  return out;
}

std::string package_id_from_file_name(std::string_view name) {
  std::string_view stem = name;
  if (auto extension = file_extension(name)) stem.remove_suffix(extension->size() + 1);
  std::string lower = unicode_lower(stem);
  auto underscore = lower.rfind('_');
  if (underscore != std::string::npos && underscore != 0 && underscore + 1 < lower.size() &&
      lower[underscore + 1] >= '0' && lower[underscore + 1] <= '9') {
    lower.resize(underscore);
  }
  return lower;
}

}  // namespace velkaro

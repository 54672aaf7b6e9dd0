// Another author's package as the conflict report reads it: the zip directory's names
// and the id of its meta.xml, from a file of any bytes; and meta.xml itself.
#include "conflicts/package_archive.h"
#include "conflicts/package_id.h"
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace velkaro;

namespace {

void check_id(const std::optional<std::string>& id) {
  if (!id) return;
  FUZZ_CHECK(!id->empty() && is_valid_utf8(*id));
  FUZZ_CHECK(trim_white_space(*id) == *id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  check_id(meta_xml_id(bytes));

  auto path = fuzz::scratch_dir() / "mods" / "package.wotmod";
  fuzz::put_file(path, bytes);
  PackageArchive archive = read_package_archive(path);
  FUZZ_CHECK(archive.entries.size() <= kMaxArchiveNames);
  for (const auto& entry : archive.entries) {
    FUZZ_CHECK(is_valid_utf8(entry) && entry.find('\\') == std::string::npos);
  }
  check_id(archive.meta_id);
  // No readable directory: no names, and no id either.
  if (archive.entries.empty()) FUZZ_CHECK(!archive.meta_id);
  return 0;
}

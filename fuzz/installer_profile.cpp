// Another installer's profile file (`read_installer_profile`), UTF-8 or UTF-16 by its
// byte-order mark, and the name rule of one list item.
#include "components/installer_profile.h"
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace velkaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::text_of(data, size);
  if (auto name = profile_component_name(bytes)) {
    FUZZ_CHECK(!name->empty() && name->find_first_of("\\/") == std::string::npos);
  }

  auto path = fuzz::scratch_dir() / "profile.ini";
  fuzz::put_file(path, bytes);
  auto names = read_installer_profile(path);
  if (!names) {
    // The file is there: the failure is the reader's or "not an installer profile".
    FUZZ_CHECK(error_code(names.error()) != ErrorCode::ProfileMissing);
    return 0;
  }
  for (const auto& name : *names) {
    FUZZ_CHECK(!name.empty() && is_valid_utf8(name));
    FUZZ_CHECK(name.find_first_of("\\/,") == std::string::npos);
    // A name is its own item.
    FUZZ_CHECK(name.front() == '!' || profile_component_name(name) == name);
  }
  return 0;
}

// The game's XML files of a client folder: version.xml, paths.xml and game_info.xml, read
// as inspect_client reads them. Input: the three documents separated by "=====" lines; an
// empty part is a missing file.
#include "clients/game_client.h"
#include "clients/xml_reading.h"
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace velkaro;

namespace {

// Lexically inside the folder: below it, with no "." or ".." on the way.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  for (; p != path.end(); ++p) {
    if (*p == "." || *p == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(fuzz::text_of(data, size), 3);
  auto folder = fuzz::scratch_dir() / "client";
  const char* names[] = {"version.xml", "paths.xml", "game_info.xml"};
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) {
      fuzz::remove_file(folder / names[i]);
    } else {
      fuzz::put_file(folder / names[i], parts[i]);
    }
  }
  fuzz::put_file(folder / "Tanki.exe", "MZ");

  // The text reader alone, with every element walked.
  if (auto doc = parse_xml_text(whatwg_decode(parts[0]))) {
    for_each_element(*doc, "version", [](const pugi::xml_node& node) {
      if (auto text = element_text(node)) FUZZ_CHECK(!text->empty());
      return true;
    });
  }

  auto client = inspect_client(folder, ClientSource::Manual);
  if (!client) return 0;
  // The package folders never leave the client folder.
  FUZZ_CHECK(inside(folder, client->mods_dir));
  FUZZ_CHECK(inside(folder, client->res_mods_dir));
  FUZZ_CHECK(parse_game_version(format_game_version(client->version)) == client->version);
  // The client reaches the page as JSON.
  FUZZ_CHECK(dump_json(serialize_game_client(*client)).has_value());
  return 0;
}

// Reading sets.json that holds many more sets than the twelve kept: a file the program
// never writes, but one a damaged or foreign copy can be, up to the reader's 1 MiB limit.
// Ours (read, parse, normalize) against a bare parse of the same text: the ratio must
// stay flat as the file grows, since only the first twelve sets are normalized.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "sets/set_library.h"
#include "support/temp_dir.h"

namespace {

using namespace velkaro;
using namespace velkaro::bench;

std::string library_of(std::size_t count) {
  std::string text = R"({"version":1,"sets":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"(["s{}","n",["a"],0,0])", i);
  }
  return text + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  Scratch scratch;
  const auto path = scratch.path() / "sets.json";
  print_header("sets.json with many sets (read and normalize, ours against a bare parse)");
  for (int scale : options.scales) {
    // 2,500 sets are about 58 KB; 16 x stays within the 1 MiB limit.
    const std::size_t count = scale == 0 ? 100 : 2500 * static_cast<std::size_t>(scale);
    const std::string text = library_of(count);
    if (text.size() > sets::kMaxSetsFileBytes) fail("a file over the reader's limit");
    test::write_file(path, text);
    Timing t = interleave(
        options.rounds, [] {},
        [&] {
          auto read = sets::read_sets_file(path);
          if (!read || read->outcome != sets::SetsRead::Outcome::Loaded || read->library.sets.size() != 12) {
            fail("read");
          }
        },
        [&] {
          auto document = nlohmann::json::parse(test::read_file(path), nullptr, false);
          if (document.is_discarded()) fail("parse");
        });
    print_row(fmt::format("{} sets", count), fmt::format("{} KB", text.size() / 1000), t);
  }
  return 0;
}

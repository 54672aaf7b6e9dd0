// Reading sets.json shapes the program never writes, but a damaged or foreign copy can
// hold, up to the reader's 1 MiB limit: many more sets than the twelve kept, and many
// empty lists under a long chain of long keys. Ours (read, parse, normalize) against a
// bare parse of the same text: the ratio must stay flat as the file grows, since only
// the first twelve sets are normalized and no container copies the path above it.
#include <functional>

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

// 60 nested objects under keys of 2,000 bytes, then `count` empty lists in the deepest.
std::string deep_keys_of(std::size_t count) {
  std::string text = R"({"version":1,)";
  for (int level = 0; level < 60; ++level) text += fmt::format(R"("{}{}":{{)", level, std::string(2000, 'k'));
  text += R"("z":[)";
  for (std::size_t i = 0; i < count; ++i) text += i > 0 ? ",[]" : "[]";
  return text + "]" + std::string(60, '}') + "}";
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  Scratch scratch;
  const auto path = scratch.path() / "sets.json";
  print_header("sets.json (read and normalize, ours against a bare parse)");
  struct Shape {
    std::string name;
    std::size_t base;  // 16 x of it stays within the 1 MiB limit
    std::function<std::string(std::size_t)> text_of;
    std::size_t sets;
  };
  const std::vector<Shape> shapes = {{"sets", 2500, library_of, 12}, {"lists under deep keys", 15000, deep_keys_of, 0}};
  for (const Shape& shape : shapes) {
    for (int scale : options.scales) {
      const std::size_t count = scale == 0 ? 100 : shape.base * static_cast<std::size_t>(scale);
      const std::string text = shape.text_of(count);
      if (text.size() > sets::kMaxSetsFileBytes) fail("a file over the reader's limit");
      test::write_file(path, text);
      Timing t = interleave(
          options.rounds, [] {},
          [&] {
            auto read = sets::read_sets_file(path);
            if (!read || read->outcome != sets::SetsRead::Outcome::Loaded || read->library.sets.size() != shape.sets) {
              fail("read");
            }
          },
          [&] {
            auto document = nlohmann::json::parse(test::read_file(path), nullptr, false);
            if (document.is_discarded()) fail("parse");
          });
      print_row(fmt::format("{} {}", count, shape.name), fmt::format("{} KB", text.size() / 1000), t);
    }
  }
  return 0;
}

// Loading components.json (read, check, validate) against parsing the same file with
// nlohmann::json. Base workload: a catalog of 2,000 components.
#include <fmt/format.h>

#include "bench_support.h"
#include "catalog/catalog_store.h"
#include "fixtures/catalog_fixture.h"
#include "fsx/fsx.h"
#include "json/json_io.h"

namespace {

using velkaro::OrderedJson;
namespace test = velkaro::test;
namespace bench = velkaro::bench;

// 500, 2,000 and 8,000 components at 1x, 4x and 16x: a catalog is at most 16 MiB (its
// download limit), which 32,000 components of this shape would pass.
constexpr int kBaseComponents = 500;
constexpr int kSmokeComponents = 50;

// The parameters go English first while the object lists ru first. Both are plain strings, so
// swapped arguments would compile unnoticed.
OrderedJson text_pair(const std::string& en, const std::string& ru) { return OrderedJson{{"ru", ru}, {"en", en}}; }

// A component as a release writes one: every optional member present, texts in both
// languages, a preview, presets and dependencies.
OrderedJson full_component(int i, int categories, int libraries) {
  std::string id = fmt::format("component_{:05}", i);
  // The fixture supplies the basic entry; the assignments below add to it or replace its members.
  // The modulo on i varies the values without any random source, so the same i gives the same
  // component every time.
  OrderedJson c = test::component_entry(id, fmt::format("net.durnevaro.{}", id), fmt::format("1.{}.{}", i % 7, i % 13));
  c["category"] = fmt::format("category_{:02}", i % categories);
  c["title"] = text_pair(fmt::format("Component number {}", i), fmt::format("Компонент номер {}", i));
  c["description"] = text_pair(
      fmt::format("Changes the look of part {} of the garage and the battle interface; works with every realm.", i),
      fmt::format("Меняет вид части {} ангара и боевого интерфейса; работает на всех серверах.", i));
  c["fairPlay"] = text_pair("Allowed by the fair play rules.", "Разрешено правилами честной игры.");
  c["required"] = i % 50 == 0;
  c["default"] = i % 3 == 0;
  c["presets"] = OrderedJson::array({"recommended", i % 2 ? "full" : "light"});
  // A missing video or audio is written as null rather than left out, so the member is there to be
  // checked in each component. Components 0, 4, 8 have a video, and 0, 5, 10 an audio file.
  c["preview"] = OrderedJson{{"image", fmt::format("previews/{}.webp", id)},
                             {"video", i % 4 ? OrderedJson(nullptr) : OrderedJson(fmt::format("https://video.example.org/{}", id))},
                             {"audio", i % 5 ? OrderedJson(nullptr) : OrderedJson(fmt::format("previews/{}.ogg", id))}};
  OrderedJson needs = OrderedJson::array();
  // The dependency points to the component just before, so there are no cycles, and i - 1 is never
  // itself a multiple of 6, so a chain is one link long. Component 6 needs component_00005.
  if (i > 0 && i % 6 == 0) needs.push_back(fmt::format("component_{:05}", i - 1));
  // The modulo keeps the name within the libraries that catalog_document_text lists. With 500
  // components there are 10 libraries, so component 18 needs library_008 besides component_00017.
  if (libraries > 0 && i % 9 == 0) needs.push_back(fmt::format("library_{:03}", i % libraries));
  c["dependencies"] = std::move(needs);
  c["catalogued"] = i % 17 != 0;
  // Only the shape of a digest: 64 hex digits, padded with zeros on the left and different for
  // each component. The cast comes before the multiplication, which would overflow an int.
  c["sha256"] = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761ull);
  c["size"] = 10000 + i * 37;
  c["perf"] = i % 3 == 0 ? "low" : (i % 3 == 1 ? "medium" : "high");
  return c;
}

// The counts handed to full_component are the ones used here to write the categories and
// libraries, so each reference in a component finds its entry. Change the id formats in both
// functions together.
std::string catalog_document_text(int components) {
  int categories = 24;
  // 500, 2,000 and 8,000 components give 10, 40 and 160 libraries. The 50 of a smoke run would
  // give one, which the lower bound raises to 2.
  int libraries = std::max(2, components / 50);
  OrderedJson doc = test::catalog_document("2025.3.1");
  doc["platform"] = "windows";
  doc["extension"] = "mtmod";
  OrderedJson cats = OrderedJson::array();
  for (int i = 0; i < categories; ++i) {
    cats.push_back(OrderedJson{{"id", fmt::format("category_{:02}", i)},
                               {"title", text_pair(fmt::format("Category {}", i), fmt::format("Раздел {}", i))},
                               {"description", text_pair("What the category holds.", "Что в разделе.")}});
  }
  doc["categories"] = std::move(cats);
  doc["presets"] = OrderedJson::array();
  // Components name the first three presets only; custom is the one flagged as such and has no
  // members.
  for (const char* preset : {"recommended", "light", "full", "custom"}) {
    doc["presets"].push_back(OrderedJson{{"id", preset},
                                         {"title", text_pair(preset, preset)},
                                         {"custom", std::string_view(preset) == "custom"}});
  }
  for (int i = 0; i < components; ++i) doc["components"].push_back(full_component(i, categories, libraries));
  for (int i = 0; i < libraries; ++i) {
    OrderedJson d = test::dependency_entry(fmt::format("library_{:03}", i), fmt::format("com.author{}.library", i));
    // component_00000 exists at any scale, so the reference holds however few components there
    // are.
    d["requiredBy"] = OrderedJson::array({"component_00000"});
    doc["dependencies"].push_back(std::move(d));
  }
  doc["ownedPatterns"] = OrderedJson::array({"net.durnevaro.*.mtmod", "net.durnevaro.*.wotmod", "velkaro.*.mtmod"});
  OrderedJson paths = OrderedJson::array();
  for (int i = 0; i < components / 4; ++i) paths.push_back(fmt::format("gui/flash/durnevaro/part_{}.swf", i));
  doc["ownedPaths"] = std::move(paths);
  OrderedJson conflicts = OrderedJson::array();
  // One rule per 40 components, rounded down: 12 for 500, and 1 for the smoke run. As i stays
  // below the number of components, the component a rule names exists.
  for (int i = 0; i < components / 40; ++i) {
    conflicts.push_back(OrderedJson{{"id", fmt::format("conflict_{}", i)},
                                    {"title", text_pair("Another sight", "Другой прицел")},
                                    {"patterns", OrderedJson::array({fmt::format("*other.sight{}*", i)})},
                                    {"components", OrderedJson::array({fmt::format("component_{:05}", i)})},
                                    {"note", text_pair("Remove it first.", "Сначала удалите его.")}});
  }
  doc["conflicts"] = std::move(conflicts);
  return test::catalog_text(doc);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options = bench::parse_options(argc, argv);
  // One folder serves all scales: each pass writes its catalog over the last one before the timing
  // starts.
  bench::Scratch scratch;
  bench::print_header("catalog: load_catalog against nlohmann::json::parse of the same file");
  for (int scale : options.scales) {
    int components = scale == 0 ? kSmokeComponents : kBaseComponents * scale;
    std::filesystem::path path = scratch.path() / "manager" / "components.json";
    std::string text = catalog_document_text(components);
    if (!velkaro::fsx::write_file_atomic(path, text)) bench::fail("cannot write components.json");

    // Both totals grow over all rounds of a scale. They match only if the two sides ran equally
    // often and saw the same number of components each time.
    std::size_t loaded = 0;
    std::size_t parsed = 0;
    auto timing = bench::interleave(
        options.rounds, nullptr,
        [&] {
          auto catalog = velkaro::load_catalog(path);
          if (!catalog || catalog->components.size() != static_cast<std::size_t>(components)) {
            bench::fail("load_catalog did not load the catalog");
          }
          loaded += catalog->components.size();
        },
        [&] {
          // The limit is 4 GiB, far above these files, so it never decides the outcome. The shift
          // needs the 64-bit operand, since an int cannot be shifted by 32.
          auto bytes = velkaro::fsx::read_file_bytes(path, std::uint64_t{1} << 32);
          if (!bytes) bench::fail("cannot read components.json");
          // The bytes are read again inside the timed part because load_catalog reads the file
          // too. A parse error throws and ends the benchmark.
          auto json = nlohmann::json::parse(*bytes);
          parsed += json["components"].size();
        });
    if (loaded != parsed) bench::fail("the two sides saw different catalogs");
    bench::print_row("load_catalog", fmt::format("{} comp", components), timing);
  }
  return 0;
}

// The ownership test: is_owned_file over many names against a large catalog, through a
// PackageMatcher built once, against a bare index built once with one hash lookup and
// one glob (fnmatch) per name.
#include <fnmatch.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "catalog/catalog_parse.h"
#include "catalog/ownership.h"
#include "fixtures/catalog_fixture.h"

namespace velkaro::bench {
namespace {

constexpr std::size_t kBaseComponents = 2000;
constexpr std::size_t kBaseNames = 20000;
constexpr const char* kPattern = "velkaro.*.mtmod";

// Adds the given number of components to the fixture's document and parses the result as a real
// catalog. The package ids are built as net.durnevaro.c plus five digits, which make_names
// repeats; change both together or the generated names stop matching.
Catalog make_catalog(std::size_t components) {
  OrderedJson doc = test::catalog_document();
  doc["ownedPatterns"] = OrderedJson::array({kPattern});
  for (std::size_t i = 0; i < components; ++i) {
    std::string id = fmt::format("c{:05}", i);
    doc["components"].push_back(test::component_entry(id, "net.durnevaro." + id));
  }
  auto catalog = parse_catalog(test::catalog_text(doc));
  if (!catalog) fail(catalog.error().text());
  return std::move(*catalog);
}

// A folder's worth of names: components' own files, other versions of them in capitals,
// the right prefix with another extension, other authors' mods and pattern matches.
std::vector<std::string> make_names(std::size_t count, std::size_t components) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // 7919 is prime and divides none of the catalog sizes used here, so the steps scatter over the
    // catalog instead of walking it in order. With 2,000 components, i = 1 gives 1919 and i = 2
    // gives 1838.
    std::size_t c = (i * 7919) % components;
    // Five kinds of name in equal shares. For i = 1 and 2,000 components the result is
    // NET.DURNEVARO.C01919_2.1.MTMOD, which is found only if case is ignored.
    switch (i % 5) {
      case 0: names.push_back(fmt::format("net.durnevaro.c{:05}_1.0.0.mtmod", c)); break;
      case 1: names.push_back(fmt::format("NET.DURNEVARO.C{:05}_2.{}.MTMOD", c, i % 7)); break;
      case 2: names.push_back(fmt::format("net.durnevaro.c{:05}_1.0.0.wotmod", c)); break;
      case 3: names.push_back(fmt::format("other.author{:05}_1.{}.wotmod", c, i % 3)); break;
      default: names.push_back(fmt::format("velkaro.extra{:05}_1.mtmod", i)); break;
    }
  }
  return names;
}

// Changes only the bytes A to Z, whatever the locale, and leaves bytes of multi-byte characters as
// they are.
std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The bare reference: lowercased packageId to the lowercased extension of its file.
std::size_t reference_count(const Catalog& catalog, const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::string> extensions;
  extensions.reserve(catalog.components.size());
  for (const auto& c : catalog.components) {
    std::string file = ascii_lower_copy(c.file);
    // For a file without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole name serves
    // as the extension. emplace keeps the first entry if two package ids are equal in lower case.
    extensions.emplace(ascii_lower_copy(c.package_id), file.substr(file.rfind('.') + 1));
  }
  std::size_t owned = 0;
  for (const auto& name : names) {
    if (::fnmatch(kPattern, name.c_str(), FNM_CASEFOLD) == 0) {
      ++owned;
      // A pattern match settles the name, so one that also fits a component is still counted once.
      continue;
    }
    std::string lower = ascii_lower_copy(name);
    // Splitting at the last underscore and the last dot turns net.durnevaro.c01919_2.1.mtmod into
    // the id net.durnevaro.c01919 and the extension mtmod; the version between them is ignored.
    auto bar = lower.rfind('_');
    auto dot = lower.rfind('.');
    if (bar == std::string::npos || dot == std::string::npos) continue;
    auto it = extensions.find(lower.substr(0, bar));
    if (it != extensions.end() && std::string_view(lower).substr(dot + 1) == it->second) ++owned;
  }
  return owned;
}

// Both timed sides build their index anew in each round, so the times cover building as well as
// the lookups. No prepare step is needed, since neither side changes the catalog or the names.
void measure(const Options& options, std::size_t components, std::size_t name_count) {
  Catalog catalog = make_catalog(components);
  std::vector<std::string> names = make_names(name_count, components);
  std::size_t ours_owned = 0, reference_owned = 0;
  Timing t = interleave(
      options.rounds, nullptr,
      [&] {
        PackageMatcher matcher(catalog);
        std::size_t owned = 0;
        for (const auto& name : names) owned += matcher.is_owned_file(name) ? 1 : 0;
        ours_owned = owned;
      },
      [&] { reference_owned = reference_count(catalog, names); });
  // Compares totals from the last round of each side; a difference ends the program before a row
  // is printed.
  if (ours_owned != reference_owned) fail(fmt::format("owned names: ours {}, reference {}", ours_owned, reference_owned));
  std::string work = fmt::format("is_owned_file, {} names", name_count);
  std::string size = fmt::format("{} comps", components);
  print_row(work, size, t);
  print_rate(work, size, static_cast<double>(name_count), t);
}

}  // namespace
}  // namespace velkaro::bench

int main(int argc, char** argv) {
  using namespace velkaro::bench;
  Options options = parse_options(argc, argv);
  print_header("ownership (reference: an index built once, one hash lookup and one glob per name)");
  for (int scale : options.scales) {
    // The smoke size is 200 components and 2,000 names; scale 16 is 32,000 components and 320,000
    // names.
    if (scale == 0) {
      measure(options, kBaseComponents / 10, kBaseNames / 10);
    } else {
      auto s = static_cast<std::size_t>(scale);
      measure(options, kBaseComponents * s, kBaseNames * s);
    }
  }
  return 0;
}

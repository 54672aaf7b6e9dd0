// Catalog names and the manifest: every item written reads back as the one component id
// it was written for, whatever the category holds, and every package file as the one
// component it belongs to; a catalog whose names could not is refused before anything
// is written.
#include <algorithm>
#include <map>
#include <set>

#include "deploy/manifest.h"
#include "digest/sha256.h"
#include "install_world.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::call;

const std::vector<std::string> kAll = {"alpha", "beta", "delta", "gamma"};

// The ids that the stored manifest's items give back, sorted.
std::vector<std::string> manifest_ids_in(const fs::path& state_dir) {
  auto m = read_manifest(state_dir);
  EXPECT_TRUE(m && *m);
  std::vector<std::string> out;
  if (!m || !*m) return out;
  for (const auto& item : (*m)->components) out.push_back(item.substr(item.find_last_of("\\/") + 1));
  std::sort(out.begin(), out.end());
  return out;
}

struct OddCategory {
  const char* label;
  const char* category;
};
void PrintTo(const OddCategory& c, std::ostream* out) { *out << c.label; }

struct CatalogNames : test::InstallWorld, ::testing::WithParamInterface<OddCategory> {
  void write_catalog_in(const std::string& category) {
    OrderedJson doc = test::catalog_document("2.4.0");
    doc["components"] = test::linked_components({"alpha", "beta", "gamma", "delta"});
    for (auto& c : doc["components"]) c["category"] = category;
    doc["dependencies"] = {test::dependency_json(lib)};
    test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  }
  static std::vector<std::string> ids_of(const Json& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c[key]);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> manifest_ids() const { return manifest_ids_in(state_dir); }
  Json view() { return call(manager, "get_installation", {{"clientPath", nullptr}}).value; }
};

TEST_P(CatalogNames, ACategoryThatTheManifestCannotHoldMakesNoPhantomComponent) {
  write_catalog_in(GetParam().category);
  publish();
  auto installed = install({"alpha", "delta"});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(ids_of(installed.value["components"]), kAll);
  EXPECT_EQ(manifest_ids(), kAll);
  EXPECT_EQ(ids_of(view()["components"]), kAll);
  auto conflicts = call(manager, "get_conflicts", {{"clientPath", nullptr}});
  ASSERT_TRUE(conflicts.ok) << conflicts.value;
  EXPECT_EQ(conflicts.value["missing"], Json::array());

  auto off = call(manager, "set_component_enabled", {{"clientPath", nullptr}, {"componentId", "delta"}, {"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(state_of(off.value, "delta"), "disabled");
  EXPECT_TRUE(fs::exists(state_dir / "disabled" / file("delta")));
  EXPECT_EQ(off.value, view());
  EXPECT_EQ(manifest_ids(), kAll);

  // A reinstall from the wizard's plan chooses only components of the catalog.
  auto plan = call(manager, "prepare_install", {{"clientPath", nullptr}});
  ASSERT_TRUE(plan.ok) << plan.value;
  const std::vector<std::string> chosen = plan.value["chosenComponents"];
  std::vector<std::string> sorted = chosen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, kAll);
  auto again = install(chosen);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(ids_of(again.value["components"]), kAll);
  EXPECT_EQ(manifest_ids(), kAll);
}

INSTANTIATE_TEST_SUITE_P(Categories, CatalogNames,
                         ::testing::Values(OddCategory{"comma", "ui,extra"}, OddCategory{"line_break", "top\nbottom"},
                                           OddCategory{"cr_lf", "top\r\nbottom"},
                                           OddCategory{"everything", " ui, hud/extra\\\t\n"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The second package would be the first one's to the matcher and one file to the game
// under Wine: the catalog is refused, and nothing is installed from it.
class RefusedCatalog : public test::InstallWorld {
 protected:
  // The trees but for the folder of client state folders, which taking a client's lock
  // may leave behind empty.
  std::map<std::string, std::string> trees() const {
    auto out = InstallWorld::trees();
    if (auto clients = out.find("state/clients"); clients != out.end() && clients->second == "dir") out.erase(clients);
    return out;
  }
};

TEST_F(RefusedCatalog, PackageIdsEqualButForLetterCaseInstallNothing) {
  OrderedJson doc = test::catalog_document("2.4.0");
  doc["components"] = test::linked_components({"hud", "HUD"});
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  service.publish("2.4.0", {"hud", "HUD"});
  auto before = trees();
  auto answer = install({"hud", "HUD"});
  EXPECT_EQ(answer.value, Json::parse(R"({"code":"release_unavailable","message":"no component catalog yet"})"));
  EXPECT_EQ(trees(), before);
}

// PackageIds that with "_" begin one another: every file reads back as its own
// component's, in either catalog order and with either package extension.
struct NestedIdsCase {
  const char* label;
  std::vector<std::string> order;
  // Of hud, hud_extra and hud_extra_big.
  std::vector<std::string> extensions;
};
void PrintTo(const NestedIdsCase& c, std::ostream* out) { *out << c.label; }

struct NestedPackageIds : test::InstallWorld, ::testing::WithParamInterface<NestedIdsCase> {
  const std::vector<std::string> all = {"hud", "hud_extra", "hud_extra_big"};
  std::map<std::string, std::string> files;

  // The catalog and the release 2.4.0 of the three, in the case's order.
  void SetUp() override {
    InstallWorld::SetUp();
    for (std::size_t i = 0; i < all.size(); ++i) files[all[i]] = "velkaro." + all[i] + "_1.0." + GetParam().extensions[i];
    OrderedJson doc = test::catalog_document("2.4.0");
    Release release;
    release.version = "2.4.0";
    release.published_at = "2025-03-01T00:00:00Z";
    release.games = {"1.36.0.1"};
    for (const auto& id : GetParam().order) {
      OrderedJson c = test::component_entry(id, "velkaro." + id, "1.0");
      c["file"] = files[id];
      doc["components"].push_back(std::move(c));
      std::string bytes = test::modpack_package(id);
      std::string path = service.package_path(files[id]);
      release.packages.push_back({id, files[id], service.server.base_url() + path, sha256_hex(bytes), bytes.size()});
      service.server.reply(path, test::TestReply::ok(std::move(bytes)));
    }
    test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
    service.answer(release);
  }
  // Each component's state in the view, and its own file at version 1.0.
  void expect_states(const Json& view, const std::map<std::string, std::string>& states) {
    ASSERT_EQ(view["components"].size(), all.size()) << view;
    for (const auto& c : view["components"]) {
      const std::string id = c["id"];
      EXPECT_EQ(c["state"], states.at(id)) << id;
      EXPECT_EQ(c["file"], files.at(id)) << id;
      EXPECT_EQ(c["version"], "1.0") << id;
    }
  }
  std::set<std::string> files_of(std::initializer_list<const char*> ids) {
    std::set<std::string> out;
    for (const char* id : ids) out.insert(files.at(id));
    return out;
  }
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().native());
    return out;
  }
  Json conflicts() {
    auto answer = call(manager, "get_conflicts", {{"clientPath", nullptr}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  test::ParsedAnswer toggle(const std::string& id, bool enabled) {
    return call(manager, "set_component_enabled", {{"clientPath", nullptr}, {"componentId", id}, {"enabled", enabled}});
  }
};

TEST_P(NestedPackageIds, EachFileReadsBackAsItsOwnComponent) {
  const std::map<std::string, std::string> on = {{"hud", "enabled"}, {"hud_extra", "enabled"}, {"hud_extra_big", "enabled"}};
  auto installed = install(all);
  ASSERT_TRUE(installed.ok) << installed.value;
  expect_states(installed.value, on);
  EXPECT_EQ(names_in(mods), files_of({"hud", "hud_extra", "hud_extra_big"}));
  Json clean = conflicts();
  EXPECT_EQ(clean["missing"], Json::array());
  EXPECT_EQ(clean["duplicates"], Json::array());

  // Switching off the middle one moves its file alone.
  auto off = toggle("hud_extra", false);
  ASSERT_TRUE(off.ok) << off.value;
  std::map<std::string, std::string> parked = on;
  parked["hud_extra"] = "disabled";
  expect_states(off.value, parked);
  EXPECT_EQ(names_in(mods), files_of({"hud", "hud_extra_big"}));
  EXPECT_EQ(names_in(state_dir / "disabled"), files_of({"hud_extra"}));
  EXPECT_EQ(off.value, call(manager, "get_installation", {{"clientPath", nullptr}}).value);

  // The shortest one's package gone: it alone is missing, and switching it on brings it
  // from the release without taking the longer ones' files for its other versions.
  fs::remove(mods / files.at("hud"));
  EXPECT_EQ(conflicts()["missing"], Json::parse(R"([{"id":"hud","snapshot":null}])"));
  auto back = toggle("hud", true);
  ASSERT_TRUE(back.ok) << back.value;
  expect_states(back.value, parked);
  EXPECT_EQ(names_in(mods), files_of({"hud", "hud_extra_big"}));
  EXPECT_EQ(names_in(state_dir / "disabled"), files_of({"hud_extra"}));

  // The wizard's plan starts from the three, and installing it keeps the parked one parked.
  auto plan = call(manager, "prepare_install", {{"clientPath", nullptr}});
  ASSERT_TRUE(plan.ok) << plan.value;
  std::vector<std::string> chosen = plan.value["chosenComponents"];
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, all);
  EXPECT_EQ(plan.value["parkedComponents"], Json::parse(R"(["hud_extra"])"));
  auto again = install(chosen);
  ASSERT_TRUE(again.ok) << again.value;
  expect_states(again.value, parked);
  EXPECT_EQ(names_in(mods), files_of({"hud", "hud_extra_big"}));
  EXPECT_EQ(names_in(state_dir / "disabled"), files_of({"hud_extra"}));
  EXPECT_EQ(manifest_ids_in(state_dir), all);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NestedPackageIds,
    ::testing::Values(
        NestedIdsCase{"mtmod_short_first", {"hud", "hud_extra", "hud_extra_big"}, {"mtmod", "mtmod", "mtmod"}},
        NestedIdsCase{"mtmod_long_first", {"hud_extra_big", "hud_extra", "hud"}, {"mtmod", "mtmod", "mtmod"}},
        NestedIdsCase{"wotmod_short_first", {"hud", "hud_extra", "hud_extra_big"}, {"wotmod", "wotmod", "wotmod"}},
        NestedIdsCase{"wotmod_long_first", {"hud_extra_big", "hud_extra", "hud"}, {"wotmod", "wotmod", "wotmod"}},
        // The shortest and the longest share an extension, the middle one has the other.
        NestedIdsCase{"mixed_short_first", {"hud", "hud_extra", "hud_extra_big"}, {"wotmod", "mtmod", "wotmod"}},
        NestedIdsCase{"mixed_long_first", {"hud_extra_big", "hud_extra", "hud"}, {"wotmod", "mtmod", "wotmod"}}),
    [](const auto& info) { return std::string(info.param.label); });

// A library's id keys its manifest entry: one that the entry cannot give back is left out
// of the catalog, where it would otherwise read as the user's own copy once installed
// (never updated, left behind by an uninstall).
struct LibraryId {
  const char* id;
  bool kept;
};
void PrintTo(const LibraryId& p, std::ostream* out) { *out << Json(p.id).dump(); }
struct LibraryIds : test::InstallWorld, ::testing::WithParamInterface<LibraryId> {};

TEST_P(LibraryIds, AnInstalledLibraryReadsAsTheManagersOwn) {
  const auto [id, kept] = GetParam();
  DependencyComponent odd = libraries.serve(id, "other.odd", {"beta"}, "odd bytes", "odd licence");
  write_catalog({odd});
  publish();
  auto installed = install({"alpha"});
  ASSERT_TRUE(installed.ok) << installed.value;
  auto plan = call(manager, "prepare_install", {{"clientPath", nullptr}});
  ASSERT_TRUE(plan.ok) << plan.value;
  if (kept) {
    EXPECT_EQ(plan.value["dependencies"], (Json::array({{{"id", id}, {"state", "ours"}, {"file", odd.file}}})));
  } else {
    EXPECT_EQ(plan.value["dependencies"], Json::array());
    EXPECT_FALSE(fs::exists(mods / odd.file));
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, LibraryIds,
                         ::testing::Values(LibraryId{"lib=x", false}, LibraryId{"lib:x", false}, LibraryId{"[lib]", false},
                                           LibraryId{";lib", false}, LibraryId{"#lib", false}, LibraryId{" lib", false},
                                           LibraryId{"lib\u00A0", false}, LibraryId{"lib\n", false},
                                           LibraryId{"lib;x#[y]|z", true}, LibraryId{"lib x", true}));

}  // namespace
}  // namespace velkaro

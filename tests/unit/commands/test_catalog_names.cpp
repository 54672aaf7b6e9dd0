// Catalog names and the manifest: every item written reads back as the one component id
// it was written for, whatever the category holds, and a catalog whose names could not
// is refused before anything is written.
#include <algorithm>

#include "deploy/manifest.h"
#include "install_world.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::call;

const std::vector<std::string> kAll = {"alpha", "beta", "delta", "gamma"};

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
  // The ids that the stored manifest's items give back.
  std::vector<std::string> manifest_ids() const {
    auto m = read_manifest(state_dir);
    EXPECT_TRUE(m && *m);
    std::vector<std::string> out;
    if (!m || !*m) return out;
    for (const auto& item : (*m)->components) out.push_back(item.substr(item.find_last_of("\\/") + 1));
    std::sort(out.begin(), out.end());
    return out;
  }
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

// Of "velkaro.hud" and "velkaro.hud_x", the first would own the second's files: the
// second would show as the first, installed or not.
TEST_F(RefusedCatalog, APackageIdThatBeginsALaterOneInstallsNothing) {
  OrderedJson doc = test::catalog_document("2.4.0");
  doc["components"] = test::linked_components({"hud", "hud_x"});
  test::write_cached_catalog(manager.state_root, test::catalog_text(doc));
  service.publish("2.4.0", {"hud", "hud_x"});
  auto before = trees();
  auto answer = install({"hud_x"});
  EXPECT_EQ(answer.value, Json::parse(R"({"code":"release_unavailable","message":"no component catalog yet"})"));
  EXPECT_EQ(trees(), before);
}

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

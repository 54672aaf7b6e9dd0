// A package whose file name is 248 to 250 bytes, near the longest a folder entry may have,
// from the test release service program: it installs, and its update must set the old
// file aside under a working name that "<name>.vrk-old" would make too long. A record that
// an earlier build left after such an update, naming that too-long name, must settle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "clients/client_state.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "fixtures/zip_package_fixture.h"
#include "fsx/working_names.h"
#include "recovery/record_lines.h"
#include "releases/minisign.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::read_file;
using test::write_file;

constexpr const char* kGame = "1.36.0.1";

// A component id that gives a package file of `bytes` bytes: "velkaro.<id>_1.0.mtmod".
std::string id_for_file_of(std::size_t bytes) { return std::string(bytes - 18, 'l'); }

// Release 2.3.0 with the long component at 1.0 and alpha, release 2.4.0 with both at 1.1,
// each from a service of its own; a Manager that installs 2.3.0 into <tmp>/Tanki.
struct LongNameWorld {
  explicit LongNameWorld(std::size_t bytes) : id(id_for_file_of(bytes)) {
    for (const auto& [folder, version, release] :
         {std::tuple{"releases-1", "1.0", "2.3.0"}, std::tuple{"releases-2", "1.1", "2.4.0"}}) {
      test::write_release_folder(dir / folder, {{kGame, release, "compatible",
                                                 {{.id = id, .version = version, .packaged = false},
                                                  {.id = "alpha", .version = version}}}});
      // libzip's temporary name beside a long one would not fit: written short, then renamed.
      const fs::path zip = dir / folder / "long.zip";
      test::write_zip_package(zip, {{"meta.xml", test::meta_xml("velkaro." + id)}, {"res/velkaro/long.txt", version}});
      fs::rename(zip, dir / folder / kGame / "packages" / file(version));
    }
    old_service.emplace(dir / "releases-1", keys.secret_key);
    new_service.emplace(dir / "releases-2", keys.secret_key);
    test::ScopedEnv api{"VELKARO_API_URL", old_service->url()};
    fixture = test::make_test_manager();
    fixture->manager->api_url = old_service->url();
    fixture->manager->release_public_key = encode_base64(read_file(keys.public_key));
    fixture->manager->settings.value.manual_clients = {client};
    fixture->manager->settings.value.selected_client = client;
    test::write_client_folder(client, {.version = "v.1.36.0.1 #1"});
    write_file(mods / "other.author.wotmod", "someone else's mod");
    state_dir = client_state_dir(fixture->manager->state_root, client);
  }

  Manager& manager() { return *fixture->manager; }
  std::string file(const std::string& version) const { return fmt::format("velkaro.{}_{}.mtmod", id, version); }
  Json client_args() const { return {{"clientPath", client.native()}}; }
  Json install_args() const {
    return {{"request", {{"clientPath", client.native()}, {"components", {id, "alpha"}}, {"removeOthers", Json::array()}}}};
  }
  test::ParsedAnswer must(std::string_view cmd, const Json& args) {
    auto answer = call(manager(), cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value;
    return answer;
  }
  void install_first() {
    must("prepare_install", client_args());
    must("install_modpack", install_args());
    ASSERT_TRUE(fs::is_regular_file(mods / file("1.0")));
  }
  // Every entry of the mods folder and the state folder, working names among them.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const fs::path& folder : {mods, state_dir}) {
      for (const auto& name : test::entry_names(folder)) out.push_back(name);
    }
    return out;
  }

  test::TempDir dir;
  test::ReleaseKeyFiles keys = test::make_release_keys(dir / "keys");
  std::string id;
  std::optional<test::ReleaseServiceProcess> old_service;
  std::optional<test::ReleaseServiceProcess> new_service;
  std::unique_ptr<test::TestManager> fixture;
  test::ScopedEnv wine_prefix{"WINEPREFIX", (dir / "no-prefix").native()};
  fs::path client = dir / "Tanki";
  fs::path mods = client / "mods" / kGame;
  fs::path state_dir;
};

bool has_working_name(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.ends_with(fsx::kStagedSuffix) || name.find(".vrk-") != std::string::npos) return true;
  }
  return false;
}

TEST(LongPackageNames, TheUpdateSetsTheOldFileAsideUnderItsShortForm) {
  for (std::size_t bytes : {248u, 249u, 250u}) {
    SCOPED_TRACE(fmt::format("a file name of {} bytes", bytes));
    LongNameWorld w(bytes);
    ASSERT_EQ(w.file("1.0").size(), bytes);
    w.install_first();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_GT(w.file("1.0").size() + fsx::kAsideSuffix.size(), fsx::kMaxNameBytes);

    w.manager().api_url = w.new_service->url();
    auto updated = call(w.manager(), "update_modpack", w.client_args());
    ASSERT_TRUE(updated.ok) << updated.value;
    EXPECT_FALSE(fs::exists(w.mods / w.file("1.0")));
    EXPECT_TRUE(fs::is_regular_file(w.mods / w.file("1.1")));
    EXPECT_TRUE(fs::is_regular_file(w.mods / "velkaro.alpha_1.1.mtmod"));
    EXPECT_EQ(read_file(w.mods / "other.author.wotmod"), "someone else's mod");
    EXPECT_FALSE(has_working_name(w.entries())) << fmt::format("{}", fmt::join(w.entries(), ", "));
    EXPECT_FALSE(fs::exists(w.state_dir / fsx::kWorkRecordName));
    EXPECT_FALSE(fs::exists(w.state_dir / fsx::kWorkDoneName));

    // Nothing is left that holds a later change up.
    auto view = call(w.manager(), "get_installation", w.client_args());
    ASSERT_TRUE(view.ok) << view.value;
    EXPECT_EQ(view.value["modpackVersion"], "2.4.0") << view.value;
    w.must("set_component_enabled", {{"clientPath", w.client.native()}, {"componentId", w.id}, {"enabled", false}});
    w.must("set_component_enabled", {{"clientPath", w.client.native()}, {"componentId", w.id}, {"enabled", true}});
    EXPECT_TRUE(fs::is_regular_file(w.mods / w.file("1.1")));
  }
}

// What an earlier build left when a change of such a package failed: the old package set
// aside under "<name>.vrk-old" by an update, or a longer package staged under
// "<name>.part" by an install, each too long to exist, in lines of six words. Every
// changing command settles it (the step counts as not there) and goes on.
TEST(LongPackageNames, ARecordNamingATooLongWorkingNameSettlesBeforeEveryCommand) {
  LongNameWorld w(250);
  w.install_first();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string old_file = w.file("1.0");
  const std::string package_bytes = read_file(w.mods / old_file);
  using recovery::detail::escape;
  const std::string mods = escape(w.mods.native()), client = escape(w.client.native());
  auto after_update = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat((w.mods / old_file).c_str(), &st), 0);
    return fmt::format("stage {} {} {} - 0\naside {} {} {} {} {}\n", mods, client, escape(w.file("1.1") + ".part"),
                       mods, client, escape(old_file), escape(old_file + ".vrk-old"),
                       static_cast<unsigned long long>(st.st_ino));
  };
  auto after_install = [&] {
    return fmt::format("stage {} {} {} - 0\n", mods, client, escape(fmt::format("velkaro.{}_1.0.mtmod.part", id_for_file_of(252))));
  };
  const Json toggle_off = {{"clientPath", w.client.native()}, {"componentId", "alpha"}, {"enabled", false}};
  const std::pair<const char*, Json> commands[] = {
      {"set_component_enabled", toggle_off},
      {"install_modpack", w.install_args()},
      {"create_snapshot", w.client_args()},
      {"uninstall_modpack", {{"request", w.client_args()}}},
  };
  for (const auto& [left_by, lines] : {std::pair{"a failed update", std::function<std::string()>(after_update)},
                                       std::pair{"a failed install", std::function<std::string()>(after_install)}}) {
    if (!fs::exists(w.mods / old_file)) w.must("install_modpack", w.install_args());
    for (const auto& [cmd, args] : commands) {
      SCOPED_TRACE(fmt::format("the record of {}, then {}", left_by, cmd));
      write_file(w.state_dir / fsx::kWorkRecordName, "velkaro-work 1\n" + lines());
      auto answer = call(w.manager(), cmd, args);
      EXPECT_TRUE(answer.ok) << answer.value;
      EXPECT_FALSE(fs::exists(w.state_dir / fsx::kWorkRecordName));
      fs::remove(w.state_dir / fsx::kWorkRecordName);  // so that one failure does not fail the next command
      if (std::string_view(cmd) != "uninstall_modpack") {
        EXPECT_EQ(read_file(w.mods / old_file), package_bytes);
      } else {
        EXPECT_FALSE(fs::exists(w.mods / old_file));
      }
      EXPECT_EQ(read_file(w.mods / "other.author.wotmod"), "someone else's mod");
    }
  }
}

}  // namespace
}  // namespace velkaro

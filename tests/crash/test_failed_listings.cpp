// A folder listing that fails (readdir answering EIO through the preloaded call counter)
// is never taken as an empty folder: each changing command, with the listing of the
// folder it works on failed, answers "io" and leaves the client as it was, or, where the
// failed listing is one that is passed over on purpose, does its whole work.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash/crash_world.h"
#include "fixtures/game_client_fixture.h"
#include "fixtures/install_fixture.h"
#include "fixtures/release_folder_fixture.h"
#include "support/release_service_process.h"
#include "support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using test::CrashWorld;
using test::Digests;
using test::Fault;
using test::LoggedCall;
using test::difference;
using test::read_calls;

constexpr const char* kGame = test::kCrashGame;

// The first readdir of every listing of the folder: a readdir of it that does not follow
// another readdir of it.
std::vector<long> listing_starts(const std::vector<LoggedCall>& calls, const fs::path& folder) {
  std::vector<long> out;
  bool in_listing = false;
  for (const auto& c : calls) {
    bool here = c.call.starts_with("readdir") && c.path == folder.native();
    if (here && !in_listing) out.push_back(c.n);
    if (c.call.starts_with("readdir")) in_listing = here;
    else if (c.call == "opendir" || c.call.starts_with("open")) in_listing = false;
  }
  return out;
}

struct ListingCase {
  std::string name;
  std::string template_name;
  std::string cmd;
  std::function<Json(const CrashWorld&)> args;
  // The folder whose listings fail, one run each.
  std::function<fs::path(const CrashWorld&)> folder;
  // The command has steps after its commit (removing other authors' mods) that an error
  // there leaves undone with the new packages in place.
  bool steps_after_commit = false;
  // The opens of the folder fail instead of its listings: a folder that is there but
  // cannot be opened is no empty or missing folder either.
  bool at_open = false;
};

// The calls that open the folder itself.
std::vector<long> folder_opens(const std::vector<LoggedCall>& calls, const fs::path& folder) {
  std::vector<long> out;
  for (const auto& c : calls) {
    if ((c.call == "opendir" || c.call.starts_with("open")) && c.path == folder.native()) out.push_back(c.n);
  }
  return out;
}

Json install_args(const CrashWorld& w, const std::vector<std::string>& components, bool snapshot,
                  Json remove_others = Json::array()) {
  return {{"request",
           {{"clientPath", w.client().native()}, {"components", components}, {"removeOthers", remove_others},
            {"takeSnapshot", snapshot}}}};
}

class ListingWorld : public test::CrashTest {
 protected:
  // Runs the case once per listing of its folder, each failed at its first readdir.
  void check(const ListingCase& c, const std::string& url) {
    SCOPED_TRACE(c.name);
    world_->load_template(c.template_name);
    const Digests before = world_->client_digests();
    const fs::path folder = c.folder(*world_);
    fs::path log = dir_ / (c.name + ".log");
    fs::remove(log);
    auto clean = world_->host(url, {{c.cmd, c.args(*world_)}}, Fault{.reads = true, .log = log});
    ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
    const Digests after = world_->client_digests();
    ASSERT_NE(before, after) << "the command changes nothing";
    const auto calls = read_calls(log);
    auto starts = c.at_open ? folder_opens(calls, folder) : listing_starts(calls, folder);
    ASSERT_FALSE(starts.empty()) << "no listing of " << folder;

    // Fails the command with the client as it was before the call.
    std::size_t kept = 0;
    for (long at : starts) {
      world_->load_template(c.template_name);
      auto run = world_->host(url, {{c.cmd, c.args(*world_)}}, Fault{.at = at, .action = "EIO", .reads = true});
      ASSERT_TRUE(run.answers.contains(1)) << "no answer at call " << at << ": " << run.child.err.substr(0, 300);
      const Json& answer = run.answers[1];
      Digests now = world_->client_digests();
      if (answer["ok"] == true) {
        // A listing passed over on purpose: the work is done all the same.
        EXPECT_EQ(now, after) << "listing at call " << at << " failed, answered ok with the work not done: "
                              << difference(now, after);
        continue;
      }
      // The snapshot taken on the way fails as the snapshot does.
      const Json& code = answer["error"]["code"];
      EXPECT_TRUE(code == "io" || code == "snapshot_failed") << "listing at call " << at << ": " << answer;
      if (now == before) {
        ++kept;
      } else if (c.steps_after_commit) {
        continue;
      } else {
        // Only a listing after the work (the manifest's rebuild from the folders) may fail
        // with the work done; the command run again then settles the client.
        EXPECT_EQ(now, after) << "listing at call " << at << " failed, " << answer["error"].dump()
                              << " and left the client half changed: " << difference(now, before);
      }
      auto again = world_->host(url, {{c.cmd, c.args(*world_)}});
      EXPECT_EQ(again.answers[1]["ok"], true) << "after the listing at call " << at << ": " << again.answers[1];
      EXPECT_EQ(world_->client_digests(), after) << "after the listing at call " << at << " and a second run";
    }
    EXPECT_GT(kept, 0u) << "no failed listing of " << folder << " failed the command before it changed the client";
  }
};

class FailedListings : public ListingWorld {
 protected:
  void SetUp() override {
    start_releases({{.id = "alpha", .version = "1.1"}, {.id = "beta", .version = "1.1"}, {.id = "delta", .version = "1.1"}});
    const CrashWorld& w = *world_;
    Json client = w.client().native();

    // The earlier release installed with beta parked beside another author's mod, the new
    // catalog cached.
    test::write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
    test::write_file(w.mods() / "other.author.wotmod", "someone else's mod");
    w.must(old_service_->url(), "prepare_install", {{"clientPath", client}});
    w.must(old_service_->url(), "install_modpack", install_args(w, {"alpha", "beta", "delta"}, true));
    w.must(old_service_->url(), "set_component_enabled",
           {{"clientPath", client}, {"componentId", "beta"}, {"enabled", false}});
    w.must(new_service_->url(), "prepare_install", {{"clientPath", client}});
    w.save_template("earlier");

    // The new release installed over it, after a snapshot of the earlier state.
    w.must(new_service_->url(), "install_modpack", install_args(w, {"alpha", "delta"}, true));
    w.save_template("installed-new");

    // The earlier installation after the game moved to a new version folder.
    w.load_template("earlier");
    test::write_client_folder(w.client(), {.version = "v.1.37.0.1 #1"});
    w.save_template("moved");
  }

  std::optional<std::string> newest_snapshot() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(world_->client_state() / "backups", ec)) {
      if (fs::exists(e.path() / "snapshot.ini")) ids.push_back(e.path().filename().native());
    }
    std::sort(ids.begin(), ids.end());
    if (ids.empty()) return std::nullopt;
    return ids.back();
  }
};

Json client_args(const CrashWorld& w) { return {{"clientPath", w.client().native()}}; }
fs::path mods_folder(const CrashWorld& w) { return w.mods(); }
fs::path parked_folder(const CrashWorld& w) { return w.client_state() / "disabled"; }

TEST_F(FailedListings, EachChangingCommandFailsBeforeItChangesAnything) {
  world_->load_template("installed-new");
  const std::string snapshot = newest_snapshot().value_or("");
  ASSERT_FALSE(snapshot.empty());
  auto restore_args = [snapshot](const CrashWorld& w) {
    return Json{{"clientPath", w.client().native()}, {"id", snapshot}};
  };
  auto toggle = [](std::string id, bool enabled) {
    return [id, enabled](const CrashWorld& w) {
      return Json{{"clientPath", w.client().native()}, {"componentId", id}, {"enabled", enabled}};
    };
  };
  auto reinstall = [](const CrashWorld& w) { return install_args(w, {"alpha", "delta"}, false); };
  auto removing_others = [](const CrashWorld& w) {
    return install_args(w, {"alpha", "delta"}, false, {(w.mods() / "other.author.wotmod").native()});
  };
  auto uninstall = [](bool remove_config) {
    return [remove_config](const CrashWorld& w) {
      return Json{{"request", {{"clientPath", w.client().native()}, {"removeConfig", remove_config}}}};
    };
  };
  const ListingCase cases[] = {
      {"restore, the snapshot's packages", "installed-new", "restore_snapshot", restore_args,
       [snapshot](const CrashWorld& w) { return w.client_state() / "backups" / snapshot / "modpack"; }},
      {"restore, the mods folder", "installed-new", "restore_snapshot", restore_args, mods_folder},
      {"migration, the old mods folder", "moved", "migrate_modpack", client_args, mods_folder},
      {"migration, opening the old mods folder", "moved", "migrate_modpack", client_args, mods_folder, false, true},
      {"update, the mods folder", "earlier", "update_modpack", client_args, mods_folder},
      {"update, the parked folder", "earlier", "update_modpack", client_args, parked_folder},
      {"disabling, the mods folder", "earlier", "set_component_enabled", toggle("delta", false), mods_folder},
      {"enabling, the parked folder", "earlier", "set_component_enabled", toggle("beta", true), parked_folder},
      {"install over an older version, the mods folder", "earlier", "install_modpack", reinstall, mods_folder},
      {"install over an older version, the parked folder", "earlier", "install_modpack", reinstall, parked_folder},
      {"install removing another author's mod, the mods folder", "earlier", "install_modpack", removing_others,
       mods_folder, true},
      {"uninstall, the mods folder", "earlier", "uninstall_modpack", uninstall(false), mods_folder},
      {"uninstall with its configuration, the clients folder", "earlier", "uninstall_modpack", uninstall(true),
       [](const CrashWorld& w) { return w.state_root() / fsx::kClientsFolder; }},
  };
  for (const auto& c : cases) check(c, new_service_->url());
}

// The user's own copy of a library lies in a subfolder of the mods folder that only the
// search for it lists. Its address is not a reviewed one, so a fetch of it fails at once.
class FailedWalks : public ListingWorld {
 protected:
  void SetUp() override {
    const std::string base = "http://127.0.0.1:9/";
    OrderedJson lib = {{"id", "lib"},
                       {"packageId", "other.lib"},
                       {"version", "2.0"},
                       {"file", "other.lib_2.0.wotmod"},
                       {"title", {{"ru", "lib"}, {"en", "lib"}}},
                       {"author", {{"name", "Author"}, {"url", "https://example.org/author"}}},
                       {"licence", {{"name", "MIT"}, {"url", base + "LICENSE"}, {"sha256", std::string(64, 'a')}}},
                       {"sourceUrl", base + "other.lib_2.0.wotmod"},
                       {"sha256", std::string(64, 'b')},
                       {"size", 100},
                       {"requiredBy", {"alpha"}}};
    test::write_release_folder(dir_ / "releases",
                               {{kGame, "2.4.0", "compatible", {{.id = "alpha"}, {.id = "beta"}}, {lib}}});
    world_.emplace(dir_.path());
    service_.emplace(dir_ / "releases", world_->keys().secret_key);
    const CrashWorld& w = *world_;
    const std::string& url = service_->url();
    test::write_client_folder(w.client(), {.version = "v.1.36.0.1 #1"});
    test::write_file(libraries(w) / "other.lib_1.0.wotmod", "the user's own copy");
    w.must(url, "prepare_install", client_args(w));
    w.save_template("fresh");
    w.must(url, "install_modpack", install_args(w, {"alpha", "beta"}, false));
    w.must(url, "set_component_enabled", toggle_alpha(w, false));
    w.save_template("parked");
  }

  static fs::path libraries(const CrashWorld& w) { return w.mods() / "libs"; }
  static Json toggle_alpha(const CrashWorld& w, bool enabled) {
    return {{"clientPath", w.client().native()}, {"componentId", "alpha"}, {"enabled", enabled}};
  }

  std::optional<test::ReleaseServiceProcess> service_;
};

TEST_F(FailedWalks, AFolderTheLibrarySearchCannotListIsNoMissingLibrary) {
  const std::string& url = service_->url();
  // The libraries are handled after the packages' commit, so a failed search there ends
  // the command with the packages in place.
  const ListingCase cases[] = {
      {"install, the user's library folder", "fresh", "install_modpack",
       [](const CrashWorld& w) { return install_args(w, {"alpha"}, true); }, libraries, true},
      {"enabling, the user's library folder", "parked", "set_component_enabled",
       [](const CrashWorld& w) { return toggle_alpha(w, true); }, libraries, true},
  };
  for (const auto& c : cases) check(c, url);

  // The plan only shows, yet it never shows the user's library as missing.
  world_->load_template("fresh");
  const fs::path log = dir_ / "plan.log";
  world_->host(url, {{"prepare_install", client_args(*world_)}}, Fault{.reads = true, .log = log});
  auto starts = listing_starts(read_calls(log), libraries(*world_));
  ASSERT_FALSE(starts.empty());
  auto plan = world_->host(url, {{"prepare_install", client_args(*world_)}},
                           Fault{.at = starts.front(), .action = "EIO", .reads = true});
  EXPECT_EQ(plan.answers[1]["error"]["code"], "io") << plan.answers[1];
}

// The other clients matter only to an uninstall that removes the roaming configuration:
// one that keeps it is done in full whatever listing of the clients folder fails.
TEST_F(FailedListings, AnUninstallKeepingTheConfigurationNeedsNoListOfClients) {
  const std::string& url = new_service_->url();
  const CrashWorld& w = *world_;
  const Json args{{"request", {{"clientPath", w.client().native()}, {"removeConfig", false}}}};
  const fs::path clients = w.state_root() / fsx::kClientsFolder;
  world_->load_template("earlier");
  fs::path log = dir_ / "clients.log";
  auto clean = world_->host(url, {{"uninstall_modpack", args}}, Fault{.reads = true, .log = log});
  ASSERT_EQ(clean.answers[1]["ok"], true) << clean.answers[1];
  const Digests after = world_->client_digests();
  for (long at : listing_starts(read_calls(log), clients)) {
    world_->load_template("earlier");
    auto run = world_->host(url, {{"uninstall_modpack", args}}, Fault{.at = at, .action = "EIO", .reads = true});
    EXPECT_EQ(run.answers[1]["ok"], true) << "listing at call " << at << ": " << run.answers[1];
    EXPECT_EQ(world_->client_digests(), after) << "listing at call " << at;
  }
}

}  // namespace
}  // namespace velkaro

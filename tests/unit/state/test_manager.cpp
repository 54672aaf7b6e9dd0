/*
 * Checks the state a Manager holds for its callers: the API address, the HTTP clients, the
 * operation and check locks, the settings and the pending link. The lock tests keep one guard
 * alive while a second taker tries, since a guard that went early would free the lock. The
 * settings tests follow a write from its callback through the normalized value to the file and to
 * memory. The last test builds its managers from roots made by hand and swaps links between
 * writes.
 */
#include <thread>

#include <gtest/gtest.h>

#include "state/manager.h"
#include "support/temp_dir.h"
#include "support/test_manager.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

TEST(ApiBaseUrl, EnvironmentAndTrailingSlashes) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(kBuiltInApiUrl)},
      {"   \t", std::string(kBuiltInApiUrl)},
      {"", std::string(kBuiltInApiUrl)},
      {"http://127.0.0.1:9000///", "http://127.0.0.1:9000"},
      {"http://h/x/ ", "http://h/x/ "},  // only slashes at the very end go
      {" http://h", " http://h"},        // the untrimmed value is taken
      {std::string("http://h/\xFF"), std::string(kBuiltInApiUrl)},
  };
  for (const auto& c : cases) {
    // The variable belongs to one turn of the loop: env must be alive while api_base_url() runs,
    // and it goes before the next case brings its own value.
    ScopedEnv env("VELKARO_API_URL", c.value);
    EXPECT_EQ(api_base_url(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(ManagerState, TwoHttpClientsWithTheUserAgentAndTheLimit) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  ASSERT_TRUE(m.release_http && m.download_http);
  EXPECT_NE(m.release_http, m.download_http);
  for (const auto* client : {m.release_http.get(), m.download_http.get()}) {
    EXPECT_EQ(client->config().user_agent, "Durnevaro manager/0.1.0");
    EXPECT_EQ(client->config().timeout, 300s);
  }
}

TEST(OperationLock, WaitsThenFailsBusy) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  m.operation_lock_timeout = 100ms;

  // The lock is not recursive: this same thread holds first while it makes the next two attempts,
  // and both are refused.
  auto first = lock_operation(m);
  ASSERT_TRUE(first);
  auto second = lock_operation(m);
  ASSERT_FALSE(second);
  EXPECT_EQ(error_code(second.error()), ErrorCode::Busy);
  EXPECT_EQ(second.error().text(), "another operation is running");
  auto tried = try_lock_operation(m);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().text(), "another operation is running");

  // A waiter gets the lock when the holder lets go in time, even from another thread.
  m.operation_lock_timeout = 5s;
  // The guard moves into the thread, so the lock is let go by a thread that did not take it. The
  // lambda is mutable because release() changes the captured guard. 50 ms of holding against a 5 s
  // limit leaves the waiter ample time.
  std::thread releaser([guard = std::move(*first)]() mutable {
    std::this_thread::sleep_for(50ms);
    guard.release();
  });
  auto third = lock_operation(m);
  releaser.join();
  EXPECT_TRUE(third);
  // third still holds the lock here; without this release the attempt below would fail as busy.
  third->release();
  EXPECT_TRUE(try_lock_operation(m));
}

TEST(OperationLock, RealThreeSecondWait) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  // The limit is left at its default here, so a changed default shows up as a failure of this line
  // and not as an odd time below.
  ASSERT_EQ(m.operation_lock_timeout, 3s);
  auto held = lock_operation(m);
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  auto waited = lock_operation(m);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(error_code(waited.error()), ErrorCode::Busy);
  // It did wait rather than fail at once.
  EXPECT_GE(elapsed, 2900ms);
}

TEST(CheckLock, WaitsWithoutLimit) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  auto held = m.check_lock.lock();
  // Atomic because this thread reads it while the waiter may be writing it.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto g = m.check_lock.lock();
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  held.release();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(ManagerState, SettingsAreCopiedAndWrittenFileFirst) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  ManagerSettings copy = current_settings(m);
  copy.manual_clients.push_back("/x");
  EXPECT_TRUE(current_settings(m).manual_clients.empty());

  // The callback gets a copy and returns the wanted settings; what is stored and returned is the
  // normalized form. Here 45 minutes become 30, and "/a" and "/a/" count as one path, so one
  // client is left.
  auto stored = write_settings(m, [](ManagerSettings s) {
    s.check_interval_minutes = 45;
    s.manual_clients = {"/a", "/a/"};
    return s;
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->check_interval_minutes, 30u);
  EXPECT_EQ(stored->manual_clients.size(), 1u);
  EXPECT_EQ(load_settings(m.roaming_root), *stored);

  // A failed save (a file where the settings' folder must be) changes neither that file
  // nor memory.
  auto file = settings_path(m.roaming_root);
  std::filesystem::remove_all(file.parent_path());
  test::write_file(file.parent_path(), "in the way");
  auto failed = write_settings(m, [](ManagerSettings s) {
    s.notifications = false;
    return s;
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(current_settings(m).notifications);
  EXPECT_EQ(test::read_file(file.parent_path()), "in the way");
}

TEST(ManagerState, PendingLinkIsTakenOnce) {
  auto fixture = test::make_test_manager();
  Manager& m = *fixture->manager;
  EXPECT_FALSE(take_pending_deep_link(m));
  // There is one slot, not a queue: the second link replaces the first, and taking it empties the
  // slot.
  set_pending_deep_link(m, {DeepLink::Kind::Profile, "DV1.a", std::nullopt});
  set_pending_deep_link(m, {DeepLink::Kind::Install, "", "light_2"});
  auto taken = take_pending_deep_link(m);
  ASSERT_TRUE(taken);
  EXPECT_EQ(deep_link_to_json(*taken).dump(), R"({"kind":"install","preset":"light_2"})");
  EXPECT_FALSE(take_pending_deep_link(m));
}

// The roaming root may be named through a link: it is held where the link led when the
// roots were named, its manager folder from the first write on. A link swapped in for
// the manager folder after that, or for the root before it was first opened, leads no
// write elsewhere.
TEST(RoamingFolders, HeldWhereTheirPathsLedNeverThroughALinkSwappedInLater) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path real = dir / "real";
  const fs::path decoy = dir / "decoy";
  const fs::path named = dir / "named";
  fs::create_directories(real);
  fs::create_directories(decoy / "manager");
  fs::create_directory_symlink(real, named);
  // The third root is resolved now, while named still leads to real. It keeps that answer when
  // named is pointed elsewhere further down.
  const DataRoots roots{dir / "state", named, real_path_now(named)};
  auto build = [&] {
    ManagerOptions options;
    options.roots = roots;
    options.autostart_entry = dir / "autostart" / "entry.desktop";
    return build_manager(options);
  };
  auto notifications = [](Manager& m, bool on) {
    return write_settings(m, [&](ManagerSettings s) {
      s.notifications = on;
      return s;
    });
  };
  {
    auto m = build();
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE(notifications(**m, false));
    ASSERT_TRUE(fs::is_regular_file(real / "manager" / "settings.json"));
    // The first write has opened the manager folder, and the rename does not change which folder
    // is held. The next write therefore lands in manager.aside, although the old name now leads to
    // the decoy.
    fs::rename(real / "manager", real / "manager.aside");
    fs::create_directory_symlink(decoy / "manager", real / "manager");
    ASSERT_TRUE(notifications(**m, true));
    EXPECT_TRUE(fs::is_empty(decoy / "manager"));
    EXPECT_NE(test::read_file(real / "manager.aside" / "settings.json").find("\"notifications\": true"), std::string::npos);
  }
  // Now the root itself is swapped before a new manager opens it. The roots still say that named
  // led to real, so the write is refused with InvalidPath instead of following the link to the
  // decoy.
  fs::remove(named);
  fs::create_directory_symlink(decoy, named);
  auto m = build();
  ASSERT_TRUE(m) << m.error().text();
  auto refused = notifications(**m, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), ErrorCode::InvalidPath) << refused.error().text();
  EXPECT_TRUE(fs::is_empty(decoy / "manager"));
  EXPECT_EQ(test::entry_names(decoy), std::vector<std::string>{"manager"});
}

}  // namespace
}  // namespace velkaro

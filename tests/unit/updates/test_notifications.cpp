// Publishing a check: the event after every run, and notifications that reach the
// session's notification service (a test server on a private bus) in the user's language.
#include <gtest/gtest.h>

#include <libnotify/notify.h>

#include <mutex>

#include "platform/desktop_notifications.h"
#include "state/manager.h"
#include "support/notification_server.h"
#include "support/test_manager.h"
#include "updates/patch_publish.h"

namespace velkaro {
namespace {

// An application whose notifications go to the desktop's service and whose events are kept.
class DesktopLikeApp : public AppHandle {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  bool fail_emit = false;
  Status emit(std::string_view event, const OrderedJson& payload) override {
    if (fail_emit) return std::unexpected(AppError::io_kind(IoKind::Other, "no page"));
    events.emplace_back(std::string(event), *dump_json(payload));
    return {};
  }
  void show_main_window() override {}
  Status notify(const std::string& title, const std::string& body) override {
    return show_desktop_notification(title, body);
  }
  void spawn(std::function<void()> task) override { task(); }
};

PatchReport report_of(PatchStatus status, const char* path) { return {std::move(status), std::filesystem::path(path), "t"}; }

TEST(PublishPatchReport, EventAlwaysNotificationsWhenAllowedInTheChosenLanguage) {
  test::TestNotificationServer server;
  ASSERT_TRUE(server.ready());
  auto fixture = test::make_test_manager();
  Manager& manager = *fixture->manager;
  DesktopLikeApp app;

  CheckOutcome outcome;
  outcome.current = report_of(PatchStatus::up_to_date("1.36.0.0", "2.0.0"), "/games/A");
  outcome.changed = true;
  outcome.others = {report_of(PatchStatus::migrated("1.35.0.0", "1.36.0.0", std::nullopt), "/games/B"),
                    report_of(PatchStatus::offline("1.36.0.0"), "/games/C"),
                    report_of(PatchStatus::update_ready("1.36.0.0", "1.35.0.0", std::nullopt, "2.4.0", std::nullopt),
                              "/games/D")};
  manager.settings.value.language = Language::En;
  publish_patch_report(app, manager, outcome);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "patch-report");
  EXPECT_EQ(app.events[0].second, *dump_json(patch_report_to_json(outcome.current)));
  // The changed current report has no text; offline has none either.
  auto seen = server.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].title, "Durnevaro");
  EXPECT_EQ(seen[0].body, "The modpack moved to client 1.36.0.0.");
  EXPECT_EQ(seen[1].body, "Modpack 2.4.0 is ready for client 1.36.0.0.");
  EXPECT_EQ(seen[0].app_name, "Durnevaro Manager");
  EXPECT_EQ(seen[0].icon, "");
  EXPECT_EQ(seen[0].actions, 0u);

  // Russian; an unchanged current report is sent as the event but not notified.
  manager.settings.value.language = Language::Ru;
  outcome.current = report_of(PatchStatus::failed(ErrorCode::Http), "/games/A");
  outcome.changed = false;
  outcome.others = {report_of(PatchStatus::update_ready("1.36.0.0", "1.35.0.0", std::nullopt, "2.4.0", std::nullopt),
                              "/games/D")};
  publish_patch_report(app, manager, outcome);
  seen = server.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].title, "Дурневаро");
  EXPECT_EQ(seen[2].body, "Для клиента 1.36.0.0 готов модпак 2.4.0.");
  outcome.changed = true;
  publish_patch_report(app, manager, outcome);
  seen = server.wait_for(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].body, "Не удалось обновить модпак: нет связи с сервером.");

  // Notifications off: only the event, which a failure to emit does not stop.
  manager.settings.value.notifications = false;
  app.fail_emit = true;
  publish_patch_report(app, manager, outcome);
  EXPECT_EQ(app.events.size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.seen().size(), 5u);

  // The library keeps the bus in use; let go of it before the private bus goes down.
  notify_uninit();
}

}  // namespace
}  // namespace velkaro

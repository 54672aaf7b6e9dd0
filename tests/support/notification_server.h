// A private session bus with a notification service on it, for tests that watch the
// notifications the manager shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkaro::test {

struct SeenNotification {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;
  std::size_t actions = 0;
};

// Starts its own dbus-daemon (DBUS_SESSION_BUS_ADDRESS points at it while the object
// lives) and owns org.freedesktop.Notifications there, answering Notify,
// GetCapabilities, GetServerInformation and CloseNotification on a thread of its own.
class TestNotificationServer {
 public:
  TestNotificationServer();
  ~TestNotificationServer();
  TestNotificationServer(const TestNotificationServer&) = delete;
  TestNotificationServer& operator=(const TestNotificationServer&) = delete;

  // The bus is up and the name is owned.
  bool ready() const { return ready_; }
  std::vector<SeenNotification> seen() const;
  // Waits until at least `count` notifications arrived or the time is up.
  std::vector<SeenNotification> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ready_ = false;
};

}  // namespace velkaro::test

// What the core needs of the running application: events, notifications, the window.
// The desktop program and the headless host each provide one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "json/json_io.h"

namespace velkaro {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to the page's listeners.
  virtual Status emit(std::string_view event, const OrderedJson& payload) = 0;
  // Brings the window "main" forward (nothing where there is no window).
  virtual void show_main_window() = 0;
  // A desktop notification; failures are the caller's to log.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // Runs a task detached from the caller on the application's runner.
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace velkaro

// The program's controls as assistive technology sees them (AT-SPI): the GUI test finds
// the page's buttons and the dialogs' fields by role and visible name, as a screen reader
// user would, and learns where they are on the screen to click them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velkaro::test {

struct ControlBox {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class PageControls {
 public:
  PageControls();
  bool ok() const { return ok_; }
  // The first control on the desktop that is showing and enabled, whose role name
  // ("push button", "combo box", ...) and name (in any ASCII letter case) are these, as
  // its box on the screen.
  std::optional<ControlBox> find(const std::string& role, const std::string& name);
  std::optional<ControlBox> wait_for(const std::string& role, const std::string& name,
                                     std::chrono::milliseconds limit);
  // Every showing control as "role: name", one a line, for the reader of a failure.
  std::string describe();

 private:
  bool ok_ = false;
};

}  // namespace velkaro::test

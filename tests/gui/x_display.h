// The X display of the GUI test: top-level windows by title, their map state, close
// requests as a window manager sends them, and screenshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkaro::test {

struct Screenshot {
  int width = 0, height = 0;
  // RGB, row by row.
  std::vector<std::uint8_t> rgb;

  // Share of pixels whose colour differs from the other picture's (same size) by more
  // than a small tolerance; 1 for pictures of different sizes.
  double difference(const Screenshot& other) const;
  // Share of pixels farther than the tolerance from the colour.
  double share_unlike(std::uint8_t r, std::uint8_t g, std::uint8_t b) const;
  bool write_ppm(const std::string& path) const;
};

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool ok() const { return display_ != nullptr; }

  // A top-level window whose _NET_WM_NAME (or WM_NAME) is the title.
  std::optional<unsigned long> find_window(const std::string& title);
  bool viewable(unsigned long window);
  std::pair<int, int> size(unsigned long window);
  // The window's origin on the screen, and the screen's size.
  std::pair<int, int> position(unsigned long window);
  std::pair<int, int> screen_size();
  // The images of _NET_WM_ICON, as a window manager or task switcher reads them.
  std::vector<Screenshot> icons(unsigned long window);
  // WM_DELETE_WINDOW, as a window manager asks a window to close.
  void request_close(unsigned long window);
  std::optional<Screenshot> screenshot(unsigned long window);
  // A part of the screen with whatever is drawn there, menus and popups included.
  std::optional<Screenshot> screenshot_of_screen(int x, int y, int width, int height);

  // Input as from the mouse and keyboard (XTest). Without a window manager the test
  // gives the keyboard focus itself, as one would on a click.
  void click(int x, int y);
  void focus(unsigned long window);
  // ASCII text, key by key.
  void type(const std::string& text);
  // One key by its keysym name ("Return", "l"), with Control held when asked.
  void key(const std::string& keysym, bool control = false);

 private:
  std::optional<Screenshot> image_of(unsigned long window, int x, int y, int width, int height);
  void* display_ = nullptr;
};

}  // namespace velkaro::test

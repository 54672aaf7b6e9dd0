/*
 * Drives and observes an X display for GUI tests: it finds windows by title, reads their geometry,
 * icons and pixels, and sends pointer, key and close events. The constructor opens the connection
 * that the other XDisplay methods use without checking, so it must have succeeded before they are
 * called. Input goes through XTest to whatever is under the pointer or has the focus, so a test
 * calls focus before it types. Pixels end up in Screenshot as packed RGB bytes, three per pixel,
 * row by row, which the comparison and PPM code rely on.
 */
#include "gui/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace velkaro::test {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Gives nullopt when the request fails or the property is absent. The length of 1024 counts 32-bit
// units, so at most 4096 bytes are read.
std::optional<std::string> text_property(Display* d, Window w, const char* name, Atom type) {
  Atom property = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  return out;
}

// Xlib's default handler ends the process on a protocol error. With this one, a request on a
// window that has just vanished merely fails, and the caller sees that in its result.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Share of differing pixels from 0 to 1. Images of unequal size, or an empty one, count as wholly
// different, which also keeps the indexing of other in step.
double Screenshot::difference(const Screenshot& other) const {
  if (width != other.width || height != other.height || rgb.empty()) return 1.0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    int d = std::abs(rgb[i] - other.rgb[i]) + std::abs(rgb[i + 1] - other.rgb[i + 1]) +
            std::abs(rgb[i + 2] - other.rgb[i + 2]);
    // The three channel distances are summed: 8+8+8 = 24 still passes as equal, while 9+8+8 = 25
    // counts as different. This tolerates slight shifts in colour.
    if (d > 24) ++differing;
  }
  return static_cast<double>(differing) / (rgb.size() / 3);
}

// Uses the same tolerance as difference(), but against one colour. An empty image gives 0 here,
// not 1.
double Screenshot::share_unlike(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
  if (rgb.empty()) return 0;
  std::size_t unlike = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    int d = std::abs(rgb[i] - r) + std::abs(rgb[i + 1] - g) + std::abs(rgb[i + 2] - b);
    if (d > 24) ++unlike;
  }
  return static_cast<double>(unlike) / (rgb.size() / 3);
}

bool Screenshot::write_ppm(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::fwrite(rgb.data(), 1, rgb.size(), f);
  // Buffered data may not reach the disk until the close, so its result is part of the answer.
  return std::fclose(f) == 0;
}

XDisplay::XDisplay() {
  display_ = XOpenDisplay(nullptr);
  if (display_ != nullptr) XSetErrorHandler(ignore_errors);
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> XDisplay::find_window(const std::string& title) {
  Display* d = dpy(display_);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::optional<unsigned long> found;
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    // The root has depth 0, so windows up to three levels below it are looked at; this reaches
    // clients that a window manager has put inside frames. Once found is set, the remaining calls
    // return at once.
    if (found || depth > 3) return;
    auto name = text_property(d, w, "_NET_WM_NAME", utf8);
    // The older property is tried only when the UTF-8 one could not be read.
    if (!name) name = text_property(d, w, "WM_NAME", XA_STRING);
    if (name && *name == title) {
      found = w;
      return;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) walk(children[i], depth + 1);
    if (children != nullptr) XFree(children);
  };
  walk(DefaultRootWindow(d), 0);
  return found;
}

// Viewable means that the window and all its ancestors are mapped. It may still be covered by
// others.
bool XDisplay::viewable(unsigned long window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

std::pair<int, int> XDisplay::size(unsigned long window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return {0, 0};
  return {attributes.width, attributes.height};
}

std::pair<int, int> XDisplay::position(unsigned long window) {
  Display* d = dpy(display_);
  int x = 0, y = 0;
  Window child = 0;
  // Translates the window's own origin into root coordinates. The plain x and y attributes would
  // be relative to the parent, which may be a frame.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y};
}

std::pair<int, int> XDisplay::screen_size() {
  Display* d = dpy(display_);
  return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

std::vector<Screenshot> XDisplay::icons(unsigned long window) {
  Display* d = dpy(display_);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Screenshot> images;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False, XA_CARDINAL, &actual,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return images;
  }
  // Format 32 comes as longs: width, height, then ARGB pixels, image after image.
  auto* values = reinterpret_cast<unsigned long*>(data);
  std::size_t at = 0;
  // Each round needs the two size values at least. A 16x16 icon takes 2 + 256 = 258 values, so the
  // next one starts at 258.
  while (format == 32 && at + 2 <= count) {
    auto w = static_cast<int>(values[at]), h = static_cast<int>(values[at + 1]);
    std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // A size that is not positive, or that runs past the data, ends the walk; the images read so
    // far are kept.
    if (w <= 0 || h <= 0 || at + 2 + pixels > count) break;
    Screenshot image{w, h, {}};
    for (std::size_t i = 0; i < pixels; ++i) {
      unsigned long argb = values[at + 2 + i];
      // Transparent pixels read as black.
      double alpha = ((argb >> 24) & 0xff) / 255.0;
      // Scales each channel by alpha, in the order red, green, blue. With alpha 51 the factor is
      // 0.2, so a red of 200 is stored as 40.
      for (int shift : {16, 8, 0}) image.rgb.push_back(static_cast<std::uint8_t>(((argb >> shift) & 0xff) * alpha));
    }
    images.push_back(std::move(image));
    at += 2 + pixels;
  }
  XFree(data);
  return images;
}

// Asks the client to close the window, as a window manager's close button does, and does not wait.
// The client may still refuse or show a dialog.
void XDisplay::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

std::optional<Screenshot> XDisplay::screenshot(unsigned long window) {
  // A failed size query yields 0 by 0, which image_of turns into nullopt.
  auto [w, h] = size(window);
  return image_of(window, 0, 0, w, h);
}

std::optional<Screenshot> XDisplay::screenshot_of_screen(int x, int y, int width, int height) {
  return image_of(DefaultRootWindow(dpy(display_)), x, y, width, height);
}

// Takes screen coordinates, so a point inside a window needs position() added to it.
void XDisplay::click(int x, int y) {
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  // Without the flush the motion could sit in Xlib's buffer during the pause and arrive together
  // with the press.
  XFlush(d);
  // A moment for the pointer's arrival (hover) before the press, as a hand gives it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

void XDisplay::focus(unsigned long window) {
  Display* d = dpy(display_);
  // The server rejects focus on a window that is not viewable. The installed handler swallows that
  // error, so nothing is reported here.
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XFlush(d);
}

namespace {

void press_key(Display* d, KeySym sym, bool control) {
  KeyCode code = XKeysymToKeycode(d, sym);
  // No key on the current layout produces this symbol, so nothing is sent.
  if (code == 0) return;
  // Shift is needed when the symbol is only on the key's second level: for A the first level holds
  // a and the second A, so shift is true.
  bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
  KeyCode control_code = XKeysymToKeycode(d, XK_Control_L), shift_code = XKeysymToKeycode(d, XK_Shift_L);
  if (control) XTestFakeKeyEvent(d, control_code, True, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  // Modifiers are released in reverse order, after the key itself, so none stays held down for the
  // next call.
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, control_code, False, CurrentTime);
  XFlush(d);
  // Waits until the server has processed the events; the application may not have reacted to them
  // yet.
  XSync(d, False);
}

}  // namespace

void XDisplay::type(const std::string& text) {
  // Printable ASCII characters are their own keysyms.
  for (char c : text) press_key(dpy(display_), static_cast<KeySym>(static_cast<unsigned char>(c)), false);
}

void XDisplay::key(const std::string& keysym, bool control) {
  press_key(dpy(display_), XStringToKeysym(keysym.c_str()), control);
}

std::optional<Screenshot> XDisplay::image_of(unsigned long window, int x, int y, int w, int h) {
  Display* d = dpy(display_);
  if (w <= 0 || h <= 0) return std::nullopt;
  XImage* image = XGetImage(d, window, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  // The server refuses an area that is off the screen or a window that is not viewable, and that
  // arrives here as null.
  if (image == nullptr) return std::nullopt;
  Screenshot shot{w, h, {}};
  shot.rgb.reserve(static_cast<std::size_t>(w * h * 3));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      // The shifts fit a layout with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // 0x336699 gives 0x33, 0x66, 0x99.
      shot.rgb.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
      shot.rgb.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
      shot.rgb.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

}  // namespace velkaro::test
